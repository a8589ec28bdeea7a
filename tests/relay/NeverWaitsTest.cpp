// The relay never waits: a connection attempt, a name look-up or a receiver that takes
// nothing holds up nobody else.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "RelayFixture.h"
#include "platform/SystemErrorText.h"

namespace kavrel::test {
namespace {

// A name server on loopback: answers every query with "no such name", or never answers.
class FakeNameServer {
  public:
    explicit FakeNameServer(bool answers) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t length = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length);
        port_ = ntohs(sa.sin_port);
        if (answers) {
            thread_ = std::thread([this] { Answer(); });
        }
    }
    ~FakeNameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    void Answer() {
        unsigned char query[512];
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 12) continue;
            // The query's header and question, turned into an answer: NXDOMAIN, no records.
            query[2] = 0x81;
            query[3] = 0x83;
            std::memset(query + 6, 0, 6);
            sendto(fd_, query, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                   length);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A round trip of `text` through `fd`, whose far side echoes; how long it took.
std::chrono::milliseconds RoundTrip(Reactor& reactor, int fd, const std::string& text, bool* ok) {
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    *ok = SendAll(fd, text) && RunUntil(reactor, [&] {
              got += ReadFor(fd, 0, text.size() - got.size());
              return got.size() == text.size();
          });
    *ok = *ok && got == text;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

TEST_F(RelayTest, AnUpstreamThatDoesNotAnswerHoldsUpNoOtherPair) {
    window.values.pairMode = 1;
    const int port1 = ServerChannel(1);
    int upstreamPort = 0;
    const int upstream = ListenOnAnyPort(&upstreamPort);
    fds.push_back(upstream);
    listen(upstream, 0);  // an accept queue of one: full once two wait in it
    window.SetMode(2, false);
    window.values.Address(2) = "127.0.0.1";
    window.values.Port(2) = std::to_string(upstreamPort);
    relay->ConnectAll();
    Settle();

    // Pair A, echoed by the test's upstream.
    const int a = Join(1, port1);
    const int echo = AcceptWithin(upstream, 2000);
    ASSERT_GE(echo, 0);
    fds.push_back(echo);
    ASSERT_TRUE(Run(
        [&] { return relay->ConnectionIn(2, 0) != nullptr && relay->ConnectionIn(2, 0)->Open(); }));
    std::atomic<bool> stop{false};
    std::thread echoer([&] {
        char buffer[4096];
        while (!stop) {
            pollfd pfd{echo, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0) continue;
            const ssize_t n = recv(echo, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            SendAll(echo, std::string(buffer, static_cast<std::size_t>(n)));
        }
    });
    // The upstream's queue fills up: the next attempt hangs.
    for (int i = 0; i < 3; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(upstreamPort));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int b = Join(1, port1);
    (void)b;
    for (int i = 0; i < 10; ++i) {
        bool ok = false;
        EXPECT_LT(RoundTrip(reactor, a, "ping " + std::to_string(i), &ok).count(), 1000);
        EXPECT_TRUE(ok);
    }
    ASSERT_FALSE(relay->ConnectionIn(2, 1)->Open()) << "B's attempt still hangs";

    // 切断 ends the attempt at once, with no line of its own.
    log.Clear();
    relay->DisconnectAll();
    stop = true;
    echoer.join();
    for (const std::string& line : log.lines) {
        EXPECT_FALSE(line.starts_with("*ER*")) << line;
    }
    EXPECT_EQ(relay->ConnectionsHeld(2), 0);
    EXPECT_TRUE(Stopped());
}

TEST_F(RelayTest, ANameServerThatDoesNotAnswerHoldsUpNeitherTheOtherChannelNorDisconnect) {
    FakeNameServer silent(false);
    ASSERT_TRUE(relay->Resolver().UseServers(silent.Address()));
    const int port1 = ServerChannel(1);
    window.SetMode(2, false);
    window.values.Address(2) = "upstream.kavrel.test";
    window.values.Port(2) = "4000";
    relay->ConnectAll();
    EXPECT_TRUE(relay->Opening());
    EXPECT_TRUE(Running()) << "切断 is there while the name is looked up";
    // A peer of channel 1 waits in its queue meanwhile: there is nowhere to relay to yet.
    const int waiting = ConnectTo(port1);
    ASSERT_GE(waiting, 0);
    fds.push_back(waiting);
    RunFor(reactor, 100);
    EXPECT_EQ(relay->ConnectionsHeld(1), 0);
    EXPECT_TRUE(relay->Opening());
    log.Clear();
    relay->DisconnectAll();
    RunFor(reactor, 100);
    EXPECT_FALSE(relay->Opening());
    EXPECT_EQ(relay->Resolver().Pending(), 0u);
    for (const std::string& line : log.lines) {
        EXPECT_FALSE(line.starts_with("*ER*")) << line;
    }
}

TEST_F(RelayTest, ANameThatDoesNotExistGetsTheResolversReason) {
    FakeNameServer nameServer(true);
    ASSERT_TRUE(relay->Resolver().UseServers(nameServer.Address()));
    window.SetMode(1, false);
    window.values.Address(1) = "no-such-host.kavrel.test";
    window.values.Port(1) = "4000";
    ServerChannel(2);
    relay->ConnectAll();
    Settle();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], Line("*ER*", 1, "no-such-host.kavrel.test", "4000",
                                 Cp932ToUtf8(LookupErrorText(EAI_NONAME))));
    EXPECT_TRUE(Stopped());
    EXPECT_EQ(window.failed, 1);
}

// While a channel-2 receiver takes nothing, channel 1 waits, and nothing else does.
TEST_F(RelayTest, AReceiverThatTakesNothingHoldsUpOnlyTheDirectionThatFeedsIt) {
    int port1 = 0, port2 = 0;
    const int source = OpenWithStalledReceiver(&port1, &port2);
    const int talker = Join(2, port2);

    std::thread feeder([&] { SendAll(source, std::string(8 << 20, 'f')); });
    ASSERT_TRUE(Run([&] { return relay->ReceiversHolding(2) > 0; }, 10000));
    // The other direction goes on.
    ASSERT_TRUE(SendAll(talker, "from channel 2"));
    std::string got;
    EXPECT_TRUE(Run([&] {
        got += ReadFor(source, 0);
        return got.find("from channel 2") != std::string::npos;
    }));
    // New peers are taken.
    const std::size_t lines = Lines();
    Join(1, port1);
    EXPECT_TRUE(log.lines[lines].starts_with("接続 1=127.0.0.1")) << log.lines[lines];
    EXPECT_GT(relay->ReceiversHolding(2), 0) << "the receiver still holds its block";

    // Memory stays bounded: one block per receiver, the rest waits in the system.
    relay->DisconnectAll();
    shutdown(source, SHUT_RDWR);
    feeder.join();
    const std::string cancelled = Cp932ToUtf8(kSendCancelledText);
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [&](const std::string& l) {
                                return l.starts_with("*ER*") &&
                                       l.find(cancelled) != std::string::npos;
                            }),
              1);
}

// A receiver's peer that closes while the receiver still holds part of a block ends that
// send: its line says so (not the user), before the 切断 line, and channel 1 reads again.
TEST_F(RelayTest, AHeldBlockWhosePeerClosesIsCancelledByThePeer) {
    int port1 = 0, port2 = 0;
    const int source = OpenWithStalledReceiver(&port1, &port2);
    const int stalled = fds.back();
    const std::string chunk(1 << 16, 'h');
    ASSERT_TRUE(Run(
        [&] {
            send(source, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            return relay->ReceiversHolding(2) > 0;
        },
        10000));
    log.Clear();
    // An orderly close, its unread bytes left: the relay hears its end of stream.
    ASSERT_EQ(shutdown(stalled, SHUT_WR), 0);
    const std::string closed = Line("切断", 2, "127.0.0.1", LocalPortText(stalled));
    ASSERT_TRUE(Run(
        [&] { return std::find(log.lines.begin(), log.lines.end(), closed) != log.lines.end(); }));
    ASSERT_GE(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], Line("*ER*", 2, "127.0.0.1", LocalPortText(stalled),
                                 "送信は相手の切断により取り消されました。"));
    EXPECT_EQ(log.lines[1], closed);
    EXPECT_EQ(relay->ReceiversHolding(2), 0);
    EXPECT_TRUE(relay->ConnectionIn(1, 0)->Transport().Reading()) << "channel 1 goes on";
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The sanitizers' runtime opens descriptors of its own to inspect an object it has not met
// yet; with none left it reports sound objects as broken.
#if defined(__SANITIZE_ADDRESS__)
#define KAVREL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVREL_TEST_SANITIZED 1
#endif
#endif

TEST_F(RelayTest, AListenerOutOfDescriptorsRestsAndTakesItsPeerOnceOneIsFree) {
#ifdef KAVREL_TEST_SANITIZED
    GTEST_SKIP() << "no descriptor would be left for the sanitizers' own checks";
#endif
    const int port1 = ServerChannel(1);
    ServerChannel(2);
    relay->ConnectAll();
    Settle();
    const std::size_t before = Lines();
    const int peer = ConnectTo(port1);  // queued by the system until the relay accepts
    fds.push_back(peer);

    // No descriptor left: the lowest free number is the limit.
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit scarce = saved;
    scarce.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &scarce), 0);

    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    Run([] { return false; }, 600);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = CpuSeconds() - cpu;
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_LT(used, wall / 2) << "the ready listener was retried without a rest";
    ASSERT_EQ(Lines(), before + 1);
    EXPECT_TRUE(log.lines[before].starts_with("*ER* 1=SERVER")) << log.lines[before];
    EXPECT_NE(log.lines[before].find(Cp932ToUtf8(SystemErrorText(EMFILE))), std::string::npos)
        << log.lines[before];

    ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(1) == 1; }));
    EXPECT_TRUE(log.lines[before + 1].starts_with("接続 1=127.0.0.1")) << log.lines[before + 1];
}

}  // namespace
}  // namespace kavrel::test
