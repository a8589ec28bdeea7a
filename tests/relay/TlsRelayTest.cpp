#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "RelayFixture.h"
#include "TempFolder.h"
#include "log/TrafficSink.h"

namespace kavrel::test {
namespace {

// A self-signed certificate for "localhost" (no IP address in it), made by the openssl
// program into `folder`.
bool MakeCertificate(const TempFolder& folder, const std::string& name) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
        folder.File(name + ".key") + "' -out '" + folder.File(name + ".pem") + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// Blocking reads and writes give up after five seconds, so a test thread always ends.
void BoundWaits(int fd) {
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A blocking TLS client of 127.0.0.1:port trusting `ca`, before its handshake; with
// `receiveBuffer` as ConnectTo's. Its session, context and socket go with it.
class TestTlsClient {
  public:
    TestTlsClient(int port, const std::string& ca, int receiveBuffer = 0)
        : fd_(ConnectTo(port, receiveBuffer)) {
        if (fd_ < 0) return;
        BoundWaits(fd_);
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(context_, ca.c_str(), nullptr);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
    }
    ~TestTlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        if (fd_ >= 0) close(fd_);
    }
    TestTlsClient(const TestTlsClient&) = delete;
    TestTlsClient& operator=(const TestTlsClient&) = delete;
    bool Connected() const { return fd_ >= 0; }
    SSL* Get() const { return ssl_; }

  private:
    int fd_;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
};

std::string ReadTls(SSL* ssl, std::size_t length) {
    std::string got;
    char buffer[4096];
    while (got.size() < length) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// The peer's close_notify (or the connection's end) within the time limit.
bool TlsEnded(SSL* ssl) {
    char byte;
    return SSL_read(ssl, &byte, 1) <= 0 && SSL_get_error(ssl, 0) != SSL_ERROR_WANT_READ;
}

// A TLS client of 127.0.0.1:port trusting `ca`: sends `message`, reads `replyLength`
// bytes, then sends close_notify and waits for the relay's end. Returns the reply, with
// "|end" when the end came, or "handshake failed".
std::string TlsClient(int port, std::string ca, std::string message, std::size_t replyLength) {
    TestTlsClient client(port, ca);
    if (!client.Connected()) return "no connection";
    SSL* ssl = client.Get();
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    std::string result = "handshake failed";
    if (SSL_connect(ssl) == 1 &&
        SSL_write(ssl, message.data(), static_cast<int>(message.size())) > 0) {
        result = ReadTls(ssl, replyLength);
        SSL_shutdown(ssl);
        if (TlsEnded(ssl)) result += "|end";
    }
    return result;
}

// A TLS server on `listener` with the given certificate: takes one connection, reads
// `length` bytes, answers `reply` and closes in order. Returns what it read, or
// "handshake failed".
std::string TlsServer(int listener, std::string cert, std::string key, std::size_t length,
                      std::string reply) {
    int fd = AcceptWithin(listener, 5000);
    if (fd < 0) return "no connection";
    BoundWaits(fd);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(context, cert.c_str());
    SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    std::string result = "handshake failed";
    if (SSL_accept(ssl) == 1) {
        result = ReadTls(ssl, length);
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
    return result;
}

// The suite `openssl s_client` negotiates with 127.0.0.1:port, offering what `offer` says
// (its options), as its "Cipher is" line names it; "(NONE)" when the handshake fails.
std::string NegotiatedSuite(int port, std::string offer) {
    const std::string command =
        "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + offer +
        " </dev/null 2>&1";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return "no s_client";
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    pclose(out);
    const std::string mark = "Cipher is ";
    const std::size_t at = text.find(mark);
    if (at == std::string::npos) return "(NONE)";
    const std::size_t from = at + mark.size();
    return text.substr(from, text.find('\n', from) - from);
}

// What arrives on a plain blocking socket while the reactor runs, up to `length` bytes.
std::string Gather(RelayTest& test, Reactor& reactor, int fd, std::size_t length) {
    std::string got;
    RunUntil(reactor, [&] {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        return got.size() >= length;
    });
    (void)test;
    return got;
}

// What the relay hands the capture file: every byte received and sent, in order.
class RecordingTraffic : public TrafficSink {
  public:
    void Opened(std::uint64_t, int, const SocketAddress&, const SocketAddress&, bool) override {}
    void Received(std::uint64_t, const unsigned char* data, std::size_t length) override {
        received.append(reinterpret_cast<const char*>(data), length);
    }
    void Sent(std::uint64_t, const unsigned char* data, std::size_t length) override {
        sent.append(reinterpret_cast<const char*>(data), length);
    }
    void SendingEnded(std::uint64_t) override {}
    void ReceivingEnded(std::uint64_t) override {}
    void Closed(std::uint64_t, bool) override {}
    std::string received;
    std::string sent;
};

class TlsRelayTest : public RelayTest {
  protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder;
        made_ = MakeCertificate(*folder_, "server") && MakeCertificate(*folder_, "other");
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        RelayTest::SetUp();
        if (!made_) GTEST_SKIP() << "the openssl program could not make certificates";
    }
    static std::string File(const std::string& name) { return folder_->File(name); }

    // Channel 1 a server ending TLS with the test's certificate.
    int TlsServerChannel(std::optional<std::string> limit = {}) {
        int port = ServerChannel(1);
        window.values.Tls(1).tls = "1";
        window.values.Tls(1).cert = File("server.pem");
        window.values.Tls(1).key = File("server.key");
        window.values.Tls(1).handshakeLimit = std::move(limit);
        return port;
    }
    // Channel 1 ending TLS, channel 2 a plain client of a listener owned by the test, which
    // this returns; both opened. `port1` gets channel 1's port.
    int OpenTlsServerToPlainListener(int* port1, std::optional<std::string> limit = {}) {
        *port1 = TlsServerChannel(std::move(limit));
        int port2 = 0;
        const int listener = ClientChannelOfListener(2, &port2);
        relay->ConnectAll();
        Settle();
        return listener;
    }
    // Channel 2 a TLS client of a listener owned by the test, by the given name.
    int TlsClientChannel(const std::string& address, const std::string& ca, int* port) {
        int listener = ClientChannelOfListener(2, port);
        window.values.Address(2) = address;
        window.values.Tls(2).tls = "1";
        window.values.Tls(2).ca = ca;
        return listener;
    }
    bool Logged(const std::string& head, const std::string& text) const {
        for (const std::string& line : log.lines) {
            if (line.rfind(head, 0) == 0 && line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    RecordingTraffic traffic;  // outlives the relay, which TearDown ends
    static TempFolder* folder_;
    static bool made_;
};

TempFolder* TlsRelayTest::folder_ = nullptr;
bool TlsRelayTest::made_ = false;

// TLS client -> relay (server channel ends TLS) -> plain server, in both modes; the log
// shows the plain bytes, and in pair mode close_notify passes as an end of stream.
TEST_F(TlsRelayTest, AServerChannelEndsTls) {
    for (int pair : {0, 1}) {
        SCOPED_TRACE(pair ? "pair mode" : "hub mode");
        relay->DisconnectAll();
        log.Clear();
        traffic.received.clear();
        traffic.sent.clear();
        relay->SetTrafficSink(&traffic);
        window.values.pairMode = pair;
        int port1 = 0;
        const int listener = OpenTlsServerToPlainListener(&port1);
        ASSERT_TRUE(Running());
        auto client = std::async(std::launch::async, TlsClient, port1, File("server.pem"),
                                 std::string("hello over TLS"), std::size_t{5});
        const int upstream = AcceptUpstream(listener);
        ASSERT_GE(upstream, 0);
        EXPECT_EQ(Gather(*this, reactor, upstream, 14), "hello over TLS");
        ASSERT_TRUE(SendAll(upstream, "world"));
        if (pair) {
            // The client's close_notify reaches the plain server as its end of stream.
            char byte;
            ASSERT_TRUE(Run([&] { return recv(upstream, &byte, 1, MSG_DONTWAIT) == 0; }));
            shutdown(upstream, SHUT_WR);
        }
        ASSERT_TRUE(Run(
            [&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            8000));
        EXPECT_EQ(client.get(), "world|end");
        EXPECT_TRUE(Logged("->受 1=127.0.0.1", "hello over TLS"));
        EXPECT_TRUE(Logged("送-> 1=127.0.0.1", "world"));
        // The capture gets the plain bytes too.
        EXPECT_EQ(traffic.received, "hello over TLSworld");
        EXPECT_EQ(traffic.sent, "hello over TLSworld");
    }
}

// Plain client -> relay (client channel starts TLS, checking the server) -> TLS server.
TEST_F(TlsRelayTest, AClientChannelStartsTls) {
    for (int pair : {0, 1}) {
        SCOPED_TRACE(pair ? "pair mode" : "hub mode");
        relay->DisconnectAll();
        log.Clear();
        window.values.pairMode = pair;
        const int port1 = ServerChannel(1);
        int port2 = 0;
        const int listener = TlsClientChannel("localhost", File("server.pem"), &port2);
        auto server = std::async(std::launch::async, TlsServer, listener, File("server.pem"),
                                 File("server.key"), std::size_t{4}, std::string("pong"));
        relay->ConnectAll();
        Settle();
        ASSERT_TRUE(Running());
        int peer = Join(1, port1);
        ASSERT_TRUE(SendAll(peer, "ping"));
        EXPECT_EQ(Gather(*this, reactor, peer, 4), "pong");
        ASSERT_TRUE(Run(
            [&] { return server.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(server.get(), "ping");
        EXPECT_TRUE(Logged("->受 2=127.0.0.1", "pong"));
        EXPECT_TRUE(Logged("送-> 2=127.0.0.1", "ping"));
    }
}

// A server the client channel must not trust: its opening fails with the reason, and the
// test server sees no plain byte.
TEST_F(TlsRelayTest, AServerThatFailsTheCheckIsAFailedOpen) {
    struct Case {
        const char* address;
        const char* ca;
        const char* reason;
    };
    const Case cases[] = {
        {"localhost", "other.pem", "TLS: self-signed certificate"},
        {"127.0.0.1", "server.pem", "TLS: IP address mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        log.Clear();
        window.failed = 0;
        ServerChannel(1);
        int port2 = 0;
        const int listener = TlsClientChannel(c.address, File(c.ca), &port2);
        auto server = std::async(std::launch::async, TlsServer, listener, File("server.pem"),
                                 File("server.key"), std::size_t{1}, std::string());
        relay->ConnectAll();
        Settle();
        EXPECT_TRUE(Stopped());
        EXPECT_EQ(window.failed, 2);
        EXPECT_TRUE(Logged("*ER* 2=" + std::string(c.address), c.reason));
        EXPECT_EQ(server.get(), "handshake failed");
    }
}

// With RETRY a failed check is one more failed attempt: after the server went away, the
// channel that finds a certificate it must not trust tries again, and opens once the
// server shows the one it trusts.
TEST_F(TlsRelayTest, WithRetryAServerThatFailsTheCheckIsTriedAgain) {
    const int port1 = ServerChannel(1);
    int port2 = 0;
    const int listener = TlsClientChannel("localhost", File("server.pem"), &port2);
    window.values.Retry(2) = 1;
    auto server = std::async(std::launch::async, [&] {
        std::string seen = TlsServer(listener, File("server.pem"), File("server.key"), 4, "pong");
        seen += "/" + TlsServer(listener, File("other.pem"), File("other.key"), 1, "");
        return seen + "/" + TlsServer(listener, File("server.pem"), File("server.key"), 5, "pong2");
    });
    relay->ConnectAll();
    Settle();
    ASSERT_TRUE(Running());
    const int peer = Join(1, port1);
    ASSERT_TRUE(SendAll(peer, "ping"));
    EXPECT_EQ(Gather(*this, reactor, peer, 4), "pong");

    // The server closes; the next attempt meets the wrong certificate, the one after it the
    // right one.
    ASSERT_TRUE(Run([&] { return Logged("*ER* 2=localhost", "TLS: self-signed certificate"); }))
        << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(Running());
    ASSERT_TRUE(RunSkipping(
        [&] {
            return std::count_if(log.lines.begin(), log.lines.end(), [](const std::string& l) {
                       return l.starts_with("接続 2=localhost");
                   }) == 2;
        },
        5000))
        << ::testing::PrintToString(log.lines);
    ASSERT_TRUE(SendAll(peer, "ping2"));
    EXPECT_EQ(Gather(*this, reactor, peer, 5), "pong2");
    ASSERT_TRUE(
        Run([&] { return server.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(server.get(), "ping/handshake failed/ping2");
}

// Peers that never finish a handshake, or speak plain text to it, are each closed with
// their line, while a good client's traffic goes on meanwhile.
TEST_F(TlsRelayTest, AFailedHandshakeClosesOnlyItsConnection) {
    int port1 = 0;
    const int listener = OpenTlsServerToPlainListener(&port1, std::string("1"));
    ASSERT_TRUE(Running());
    const int upstream = AcceptUpstream(listener);
    ASSERT_GE(upstream, 0);

    const int silent = ConnectTo(port1);
    fds.push_back(silent);
    const int plain = ConnectTo(port1);
    fds.push_back(plain);
    ASSERT_TRUE(SendAll(plain, "GET / HTTP/1.0\r\n\r\n"));
    auto client = std::async(std::launch::async, TlsClient, port1, File("server.pem"),
                             std::string("still here"), std::size_t{2});
    EXPECT_EQ(Gather(*this, reactor, upstream, 10), "still here");
    ASSERT_TRUE(SendAll(upstream, "ok"));
    ASSERT_TRUE(
        Run([&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(client.get(), "ok|end");

    // The silent peer's HANDSHAKELIMIT of one second passes.
    reactor.SkipAhead(std::chrono::seconds(1));
    ASSERT_TRUE(Run([&] { return Logged("*ER* 1=127.0.0.1", "ハンドシェイクが"); }));
    EXPECT_TRUE(Logged(Line("*ER*", 1, "127.0.0.1", LocalPortText(silent)),
                       "TLS: ハンドシェイクが1秒以内に終わりませんでした"));
    EXPECT_TRUE(Logged(Line("*ER*", 1, "127.0.0.1", LocalPortText(plain)), "http request"));
    // Neither got a byte of the other side; both were closed.
    EXPECT_EQ(ReadFor(silent, 2000), "");
    EXPECT_EQ(ReadFor(plain, 2000).find("ok"), std::string::npos);
    EXPECT_TRUE(Running());
}

// With every place taken by peers that never finish their handshake, a new peer takes the
// place of the oldest of them, and its traffic goes through.
TEST_F(TlsRelayTest, PeersStuckInTheirHandshakeMakeWayForANewOne) {
    int port1 = 0;
    const int listener = OpenTlsServerToPlainListener(&port1);
    ASSERT_TRUE(Running());
    const int upstream = AcceptUpstream(listener);
    ASSERT_GE(upstream, 0);
    std::vector<int> stuck;
    for (int i = 0; i < ConnectionSlots::kCount; ++i) {
        const int fd = ConnectTo(port1);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        stuck.push_back(fd);
        ASSERT_TRUE(SendAll(fd, std::string("\x16\x03\x01\x02\x00\x01", 6)));  // half a hello
    }
    ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(1) == 100; }));

    auto client = std::async(std::launch::async, TlsClient, port1, File("server.pem"),
                             std::string("let me in"), std::size_t{2});
    EXPECT_EQ(Gather(*this, reactor, upstream, 9), "let me in");
    ASSERT_TRUE(SendAll(upstream, "ok"));
    ASSERT_TRUE(
        Run([&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(client.get(), "ok|end");
    EXPECT_TRUE(Logged(Line("*ER*", 1, "127.0.0.1", LocalPortText(stuck.front())),
                       Cp932ToUtf8(kHandshakeDisplacedText)));
    EXPECT_EQ(ReadFor(stuck.front(), 2000), "");
}

// Waits up to ten seconds for `stage` to reach `wanted`.
bool WaitForStage(const std::atomic<int>& stage, int wanted) {
    for (int i = 0; i < 10000 && stage.load() < wanted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return stage.load() >= wanted;
}

// A TLS 1.3 peer that reads nothing asks for a key update: the relay's answer (which goes
// out with its next record) waits for room without the loop spinning meanwhile, the
// peer's bytes after the update reach the other side, and once the peer reads again it
// gets every byte held for it.
TEST_F(TlsRelayTest, AKeyUpdateFromAPeerThatReadsNothingWaitsForRoomQuietly) {
    int port1 = 0;
    const int listener = OpenTlsServerToPlainListener(&port1);
    ASSERT_TRUE(Running());

    // 1: handshake done; 2: told to update; 3: updated; 4: told to read `expected` bytes.
    std::atomic<int> stage{0};
    std::atomic<std::size_t> expected{0};
    const std::string ca = File("server.pem");
    auto client = std::async(std::launch::async, [&]() -> std::string {
        TestTlsClient client(port1, ca);
        if (!client.Connected()) return "no connection";
        SSL* ssl = client.Get();
        std::string result = "handshake failed";
        if (SSL_connect(ssl) == 1) {
            stage = 1;
            result = "no update";
            if (WaitForStage(stage, 2) && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1 &&
                SSL_write(ssl, "after update", 12) == 12) {
                stage = 3;
                result = WaitForStage(stage, 4) ? ReadTls(ssl, expected) : "not told to read";
            }
        }
        return result;
    });
    const int upstream = AcceptUpstream(listener);
    ASSERT_GE(upstream, 0);
    ASSERT_TRUE(Run([&] { return stage.load() >= 1; }));

    // Fill the way to the peer until the relay holds a block for it and takes no more.
    std::string chunk(64 * 1024, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 23);
    std::string sent;
    ASSERT_TRUE(Run(
        [&] {
            const ssize_t n = send(upstream, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n > 0) sent.append(chunk, 0, static_cast<std::size_t>(n));
            return n < 0 && relay->ReceiversHolding(1) > 0;
        },
        10000));
    stage = 2;
    ASSERT_TRUE(Run([&] { return stage.load() >= 3; }));

    // The answer cannot go out: the loop waits instead of reporting the same bytes again.
    int quick = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
        const auto start = std::chrono::steady_clock::now();
        reactor.RunOnce(std::chrono::milliseconds(20));
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1)) ++quick;
    }
    EXPECT_LT(quick, 20) << "reports that changed nothing";

    EXPECT_EQ(Gather(*this, reactor, upstream, 12), "after update");
    expected = sent.size();
    stage = 4;
    ASSERT_TRUE(
        Run([&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            10000));
    const std::string got = client.get();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the bytes held for the peer arrive unchanged";
    EXPECT_TRUE(Running());
}

// A TLS client of 127.0.0.1:port that says "r" once its handshake is done, then reads
// `length` bytes; a `slow` one has a small receive buffer and pauses now and then, so the
// relay's sends to it are often cut short. Returns what it read.
std::string TlsReader(int port, std::string ca, std::size_t length, bool slow) {
    TestTlsClient client(port, ca, slow ? 8192 : 0);
    if (!client.Connected()) return "no connection";
    SSL* ssl = client.Get();
    std::string got = "handshake failed";
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, "r", 1) == 1) {
        got.clear();
        char buffer[16384];
        std::size_t pauseAt = 0;
        while (got.size() < length) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
            if (slow && got.size() >= pauseAt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                pauseAt = got.size() + 192 * 1024;
            }
        }
    }
    return got;
}

// Blocks of many records to two TLS peers, one of them slow: what a peer's socket cannot
// take at once waits in the relay for that peer only, and each gets every byte once and in
// order (the data counts up, so a byte lost, repeated or moved shows).
TEST_F(TlsRelayTest, BlocksToASlowAndAQuickTlsPeerArriveWholeAndInOrder) {
    int port1 = 0;
    const int listener = OpenTlsServerToPlainListener(&port1);
    ASSERT_TRUE(Running());
    const int upstream = AcceptUpstream(listener);
    ASSERT_GE(upstream, 0);
    std::string data(6 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
        const auto count = static_cast<std::uint32_t>(i / 4);
        std::memcpy(&data[i], &count, sizeof count);
    }
    const std::string ca = File("server.pem");
    auto slow = std::async(std::launch::async, TlsReader, port1, ca, data.size(), true);
    auto quick = std::async(std::launch::async, TlsReader, port1, ca, data.size(), false);
    // Both sessions are ready once both "r" have come through.
    EXPECT_EQ(Gather(*this, reactor, upstream, 2), "rr");

    std::size_t sent = 0;
    auto ready = [](std::future<std::string>& reader) {
        return reader.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    ASSERT_TRUE(Run(
        [&] {
            if (sent < data.size()) {
                const ssize_t n =
                    send(upstream, data.data() + sent, data.size() - sent, MSG_DONTWAIT);
                if (n > 0) sent += static_cast<std::size_t>(n);
            }
            return ready(slow) && ready(quick);
        },
        30000));
    const std::string slowGot = slow.get();
    const std::string quickGot = quick.get();
    EXPECT_EQ(slowGot.size(), data.size());
    EXPECT_TRUE(slowGot == data) << "the slow peer's bytes arrive unchanged";
    EXPECT_EQ(quickGot.size(), data.size());
    EXPECT_TRUE(quickGot == data) << "the quick peer's bytes arrive unchanged";
    EXPECT_TRUE(Running());
}

// A certificate or key that cannot be read keeps the server channel closed.
TEST_F(TlsRelayTest, AnUnreadableCertificateKeepsTheChannelClosed) {
    TlsServerChannel();
    window.values.Tls(1).key = File("other.key");
    ServerChannel(2);
    relay->ConnectAll();
    Settle();
    EXPECT_TRUE(Stopped());
    EXPECT_EQ(window.failed, 1);
    EXPECT_TRUE(Logged("*ER* 1=SERVER", "TLS: KEY="));
}

// The suites a TLS server channel agrees to, by default and under each key: a client
// offering only what the channel does not take gets no handshake.
TEST_F(TlsRelayTest, TheNegotiatedSuiteFollowsTheKeys) {
    struct Case {
        const char* key;  // "" for the defaults
        const char* value;
        const char* offer;  // s_client's options
        const char* suite;  // "(NONE)": refused
    } cases[] = {
        {"", "", "-tls1_2", "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"", "", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA:AES256-SHA:AES128-SHA256", "(NONE)"},
        {"", "", "-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", "(NONE)"},
        {"", "", "-tls1_3", "TLS_AES_256_GCM_SHA384"},
        {"CIPHERS", "ECDHE-ECDSA-CHACHA20-POLY1305", "-tls1_2", "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"CIPHERS", "ECDHE-ECDSA-AES128-SHA", "-tls1_2 -cipher ALL", "ECDHE-ECDSA-AES128-SHA"},
        {"CIPHERSUITES", "TLS_CHACHA20_POLY1305_SHA256", "-tls1_3", "TLS_CHACHA20_POLY1305_SHA256"},
        {"MINVERSION", "1.3", "-tls1_2", "(NONE)"},
        {"MINVERSION", "1.3", "", "TLS_AES_256_GCM_SHA384"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value + " " + c.offer);
        relay->DisconnectAll();
        TlsTexts& tls = window.values.Tls(1);
        tls.ciphers.reset();
        tls.cipherSuites.reset();
        tls.minVersion.reset();
        const std::string key = c.key;
        (key == "CIPHERS"        ? tls.ciphers
         : key == "CIPHERSUITES" ? tls.cipherSuites
                                 : tls.minVersion) =
            key.empty() ? std::optional<std::string>() : std::optional<std::string>(c.value);
        const int port = TlsServerChannel();
        ServerChannel(2);
        relay->ConnectAll();
        Settle();
        ASSERT_TRUE(Running());
        auto suite = std::async(std::launch::async, NegotiatedSuite, port, std::string(c.offer));
        ASSERT_TRUE(Run(
            [&] { return suite.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            12000));
        EXPECT_EQ(suite.get(), c.suite);
    }
}

// A value OpenSSL cannot use keeps the channel closed with a line naming its key.
TEST_F(TlsRelayTest, AnUnusableSuiteOrVersionKeepsTheChannelClosed) {
    struct Case {
        std::optional<std::string> TlsTexts::*key;
        const char* value;
        const char* logged;
    } cases[] = {
        {&TlsTexts::ciphers, "NO-SUCH-SUITE", "TLS: CIPHERS=NO-SUCH-SUITE: "},
        {&TlsTexts::ciphers, "TLS_AES_128_GCM_SHA256", "TLS: CIPHERS=TLS_AES_128_GCM_SHA256: "},
        {&TlsTexts::cipherSuites, "NO_SUCH_SUITE", "TLS: CIPHERSUITES=NO_SUCH_SUITE: "},
        {&TlsTexts::minVersion, "1.1", "TLS: MINVERSION=1.1: 1.2 または 1.3 のみ指定できます。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        log.Clear();
        window.failed = 0;
        window.values.Tls(1) = TlsTexts{};
        TlsServerChannel();
        window.values.Tls(1).*c.key = c.value;
        ServerChannel(2);
        relay->ConnectAll();
        Settle();
        EXPECT_TRUE(Stopped());
        EXPECT_EQ(window.failed, 1);
        EXPECT_TRUE(Logged("*ER* 1=SERVER", c.logged));
    }
}

}  // namespace
}  // namespace kavrel::test
