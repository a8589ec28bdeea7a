#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "LoopbackPeer.h"
#include "platform/Reactor.h"
#include "platform/SystemErrorText.h"
#include "platform/TcpSocket.h"

namespace kavrel {
namespace {

using test::RunFor;
using test::RunUntil;

// Records every notification, in the order the reactor delivers them across sockets.
struct Journal {
    std::vector<std::string> events;
};

class RecordingSocket : public TcpSocket {
  public:
    RecordingSocket(Reactor& reactor, Journal& journal, std::string name)
        : TcpSocket(reactor), journal_(journal), name_(std::move(name)) {}
    int receives = 0;
    int accepts = 0;
    int closes = 0;
    int ends = 0;

  protected:
    void OnAccept(int) override {
        ++accepts;
        journal_.events.push_back(name_ + ":accept");
    }
    void OnReceive(int) override {
        ++receives;
        journal_.events.push_back(name_ + ":receive");
    }
    void OnClose(int) override {
        ++closes;
        journal_.events.push_back(name_ + ":close");
    }
    void OnEndOfStream() override {
        ++ends;
        journal_.events.push_back(name_ + ":end");
    }

  private:
    Journal& journal_;
    std::string name_;
};

class TcpSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int error = 0;
        ASSERT_TRUE(reactor.Start(&error)) << error;
        listener = std::make_unique<RecordingSocket>(reactor, journal, "listener");
        ASSERT_TRUE(listener->Create(0));
        ASSERT_TRUE(listener->Listen(5));
        port = listener->LocalPort();
    }

    // A connection accepted by `listener`, with its far side in *peer.
    std::unique_ptr<RecordingSocket> AcceptOne(int* peer, const std::string& name = "conn") {
        *peer = test::ConnectTo(port);
        EXPECT_GE(*peer, 0);
        EXPECT_TRUE(RunUntil(reactor, [&] { return listener->accepts > 0; }));
        auto conn = std::make_unique<RecordingSocket>(reactor, journal, name);
        EXPECT_TRUE(listener->Accept(*conn));
        listener->accepts = 0;
        return conn;
    }

    // Sends a megabyte at a time, up to five times, to a peer that has reset: the result of
    // the last send, -1 once the reset is known.
    static int SendUntilItFails(TcpSocket& conn) {
        const std::string block(1 << 20, 'a');
        int r = 0;
        for (int i = 0; i < 5 && r >= 0; ++i) {
            r = conn.Send(block.data(), static_cast<int>(block.size()));
        }
        return r;
    }

    Reactor reactor;
    Journal journal;
    std::unique_ptr<RecordingSocket> listener;
    int port = 0;
};

TEST_F(TcpSocketTest, OneReadNotificationPerReadWhileBytesRemain) {
    int peer;
    auto conn = AcceptOne(&peer);
    ASSERT_TRUE(test::SendAll(peer, std::string(300, 'x')));
    ASSERT_TRUE(RunUntil(reactor, [&] { return conn->receives == 1; }));
    RunFor(reactor, 100);
    EXPECT_EQ(conn->receives, 1) << "no read: no further notification";

    char buf[100];
    EXPECT_EQ(conn->Receive(buf, sizeof buf), 100);
    ASSERT_TRUE(RunUntil(reactor, [&] { return conn->receives == 2; }));
    EXPECT_EQ(conn->Receive(buf, sizeof buf), 100);
    ASSERT_TRUE(RunUntil(reactor, [&] { return conn->receives == 3; }));
    EXPECT_EQ(conn->Receive(buf, sizeof buf), 100);
    RunFor(reactor, 100);
    EXPECT_EQ(conn->receives, 3) << "nothing left: no notification";
    EXPECT_EQ(conn->closes, 0);
    close(peer);
}

// A report that nobody has answered with a read must not keep the loop busy while more
// bytes arrive, nor be lost: the next read arms the socket again.
TEST_F(TcpSocketTest, AnUnansweredReportLetsTheLoopRestAndTheNextReadArmsAgain) {
    int peer;
    auto conn = AcceptOne(&peer);
    ASSERT_TRUE(test::SendAll(peer, "first"));
    ASSERT_TRUE(RunUntil(reactor, [&] { return conn->receives == 1; }));
    ASSERT_TRUE(test::SendAll(peer, "second"));
    RunFor(reactor, 50);
    pollfd pfd{reactor.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "the reactor's descriptor rests";
    EXPECT_EQ(conn->receives, 1);

    char buf[5];
    ASSERT_EQ(conn->ReceiveWaiting(buf, sizeof buf), 5);
    ASSERT_TRUE(RunUntil(reactor, [&] { return conn->receives == 2; })) << "bytes remain";
    char rest[16];
    EXPECT_EQ(conn->ReceiveWaiting(rest, sizeof rest), 6);
    close(peer);
}

// The kept name answers only a read that a report of plain readability led to in the
// reactor's current round; a reset reported with the bytes, or any later round, asks the
// system, which has no peer to name once the reset is in.
TEST_F(TcpSocketTest, PeerNameAfterReceiveIsTheSystemsAnswerUnlessJustReportedConnected) {
    for (bool resetBeforeReport : {false, true}) {
        SCOPED_TRACE(resetBeforeReport ? "reset before the report" : "reset after the read");
        int peer;
        auto conn = AcceptOne(&peer);
        std::string address;
        unsigned peerPort = 0;
        ASSERT_TRUE(conn->GetPeerName(address, peerPort));
        ASSERT_TRUE(test::SendAll(peer, "ab"));
        if (resetBeforeReport) {
            test::ResetAndClose(peer);
        }
        ASSERT_TRUE(RunUntil(reactor, [&] { return conn->receives == 1; }));
        char buf[8];
        ASSERT_EQ(conn->ReceiveWaiting(buf, sizeof buf), 2);
        address = "unchanged";
        EXPECT_EQ(conn->PeerNameAfterReceive(address, peerPort), !resetBeforeReport);
        EXPECT_EQ(address, resetBeforeReport ? "unchanged" : "127.0.0.1");
        if (!resetBeforeReport) {
            test::ResetAndClose(peer);
            ASSERT_TRUE(RunUntil(reactor, [&] { return conn->closes == 1; }));
            address = "unchanged";
            EXPECT_FALSE(conn->PeerNameAfterReceive(address, peerPort));
            EXPECT_EQ(address, "unchanged");
        }
    }
}

TEST_F(TcpSocketTest, BytesSentBeforeCloseAreReadableBeforeTheCloseNotification) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        journal.events.clear();
        int peer;
        auto conn = AcceptOne(&peer);
        // Less than the receive buffer holds: all of it arrives before the peer goes.
        std::string sent(60000, '\0');
        std::mt19937 rng(7);
        for (char& c : sent) c = static_cast<char>(rng());
        ASSERT_TRUE(test::SendAll(peer, sent));
        // Let the bytes arrive before the peer goes.
        unsigned long waiting = 0;
        for (int i = 0; i < 200 && waiting < sent.size(); ++i) {
            conn->BytesWaiting(&waiting);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (reset) {
            test::ResetAndClose(peer);
        } else {
            close(peer);
        }

        std::string got;
        bool closedEarly = false;
        ASSERT_TRUE(RunUntil(reactor, [&] {
            while (conn->receives > 0) {
                --conn->receives;
                std::vector<char> buf(8192);
                int n = conn->Receive(buf.data(), static_cast<int>(buf.size()));
                if (n > 0) got.append(buf.data(), static_cast<std::size_t>(n));
            }
            if (conn->closes > 0 && got.size() < sent.size()) closedEarly = true;
            return conn->closes > 0;
        }));
        EXPECT_FALSE(closedEarly);
        EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size();
        EXPECT_EQ(journal.events.back(), "conn:close");
        RunFor(reactor, 50);
        EXPECT_EQ(conn->closes, 1) << "the close is reported once";
    }
}

TEST_F(TcpSocketTest, CloseNotificationWithoutDataAndReceiveAfterItReturnsZero) {
    int peer;
    auto conn = AcceptOne(&peer);
    close(peer);
    ASSERT_TRUE(RunUntil(reactor, [&] { return conn->closes == 1; }));
    EXPECT_EQ(conn->receives, 0);
    char buf[16];
    EXPECT_EQ(conn->Receive(buf, sizeof buf), 0);
}

// A socket told to report the end of stream keeps the other direction: the peer that
// finished sending still reads, and the close comes with a reset or when both are done.
TEST_F(TcpSocketTest, EndOfStreamIsReportedApartFromTheCloseWhenAsked) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "then a reset" : "then both directions done");
        int peer;
        auto conn = AcceptOne(&peer);
        conn->ReportEndOfStream(true);
        journal.events.clear();
        ASSERT_TRUE(test::SendAll(peer, "request"));
        ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
        ASSERT_TRUE(RunUntil(reactor, [&] { return conn->receives == 1; }));
        char buf[16];
        EXPECT_EQ(conn->Receive(buf, sizeof buf), 7);
        ASSERT_TRUE(RunUntil(reactor, [&] { return conn->ends == 1; }));
        EXPECT_TRUE(conn->EndOfStream());
        RunFor(reactor, 100);
        EXPECT_EQ(journal.events, (std::vector<std::string>{"conn:receive", "conn:end"}));

        EXPECT_EQ(conn->Send("answer", 6), 6);
        EXPECT_EQ(test::ReadFor(peer, 1000, 6), "answer");
        if (reset) {
            test::ResetAndClose(peer);
        } else {
            EXPECT_TRUE(conn->ShutdownSending());
            EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 0) << "the peer reads the end";
            close(peer);
        }
        ASSERT_TRUE(RunUntil(reactor, [&] { return conn->closes == 1; }));
        RunFor(reactor, 100);
        EXPECT_EQ(conn->ends, 1);
        EXPECT_EQ(conn->closes, 1);
    }
}

TEST_F(TcpSocketTest, SendOfSeveralMegabytesToASlowReaderArrivesWholeAndInOrder) {
    int peer;
    auto conn = AcceptOne(&peer);
    std::string block(6 * 1024 * 1024, '\0');
    std::mt19937 rng(11);
    for (char& c : block) c = static_cast<char>(rng());

    std::string received;
    std::thread reader([&] {
        char buf[32768];
        while (received.size() < block.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pollfd pfd{peer, POLLIN, 0};
            if (poll(&pfd, 1, 5000) <= 0) break;
            ssize_t n = recv(peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    EXPECT_EQ(conn->Send(block.data(), static_cast<int>(block.size())),
              static_cast<int>(block.size()));
    reader.join();
    EXPECT_TRUE(received == block);
    close(peer);
}

TEST_F(TcpSocketTest, SendToAResetPeerFailsWithoutSignal) {
    int peer;
    auto conn = AcceptOne(&peer);
    test::ResetAndClose(peer);
    const int r = SendUntilItFails(*conn);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(conn->LastError() == ECONNRESET || conn->LastError() == EPIPE) << conn->LastError();
}

// The name kept from before stands only while the last send went through: once the peer
// has reset, the answer is the system's again, and it has no peer to name.
TEST_F(TcpSocketTest, PeerNameAfterSendIsTheSystemsAnswerOnceASendFails) {
    int peer;
    auto conn = AcceptOne(&peer);
    std::string address;
    unsigned peerPort = 0;
    ASSERT_EQ(conn->Send("ab", 2), 2);
    ASSERT_TRUE(conn->PeerNameAfterSend(address, peerPort));
    EXPECT_EQ(address, "127.0.0.1");
    ASSERT_EQ(conn->Send("cd", 2), 2);
    address.clear();
    ASSERT_TRUE(conn->PeerNameAfterSend(address, peerPort));
    EXPECT_EQ(address, "127.0.0.1");
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(peer, reinterpret_cast<sockaddr*>(&local), &length), 0);
    EXPECT_EQ(peerPort, ntohs(local.sin_port));

    test::ResetAndClose(peer);
    const int r = SendUntilItFails(*conn);
    ASSERT_EQ(r, -1);
    address = "unchanged";
    EXPECT_FALSE(conn->PeerNameAfterSend(address, peerPort));
    EXPECT_EQ(address, "unchanged");
}

TEST_F(TcpSocketTest, ConnectFailuresCarryTheSystemError) {
    struct Case {
        std::string host;
        int port;
        int error;
    };
    const Case cases[] = {
        {"127.0.0.1", test::UnusedPort(), ECONNREFUSED},
        {"no-such-host.invalid", 80, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        RecordingSocket client(reactor, journal, "client");
        ASSERT_TRUE(client.Create(0));
        EXPECT_FALSE(client.Connect(c.host, c.port));
        EXPECT_EQ(client.LastError(), c.error);
        EXPECT_EQ(SystemErrorText(client.LastError()), SystemErrorText(c.error));
        EXPECT_FALSE(SystemErrorText(c.error).empty());
    }
}

TEST_F(TcpSocketTest, ConnectByNameAndPeerName) {
    RecordingSocket client(reactor, journal, "client");
    ASSERT_TRUE(client.Create(0));
    ASSERT_TRUE(client.Connect("localhost", port));
    ASSERT_TRUE(RunUntil(reactor, [&] { return listener->accepts == 1; }));
    RecordingSocket accepted(reactor, journal, "accepted");
    ASSERT_TRUE(listener->Accept(accepted));
    std::string address;
    unsigned peerPort = 0;
    ASSERT_TRUE(accepted.GetPeerName(address, peerPort));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(static_cast<int>(peerPort), client.LocalPort());

    client.Close();
    address = "unchanged";
    EXPECT_FALSE(client.GetPeerName(address, peerPort));
    EXPECT_EQ(address, "unchanged");
}

TEST_F(TcpSocketTest, AcceptNotificationIsRearmedByAccept) {
    int a = test::ConnectTo(port);
    int b = test::ConnectTo(port);
    ASSERT_TRUE(RunUntil(reactor, [&] { return listener->accepts == 1; }));
    RunFor(reactor, 50);
    EXPECT_EQ(listener->accepts, 1);
    RecordingSocket first(reactor, journal, "first");
    ASSERT_TRUE(listener->Accept(first));
    ASSERT_TRUE(RunUntil(reactor, [&] { return listener->accepts == 2; }));
    RecordingSocket second(reactor, journal, "second");
    ASSERT_TRUE(listener->Accept(second));
    RunFor(reactor, 50);
    EXPECT_EQ(listener->accepts, 2);
    close(a);
    close(b);
}

TEST_F(TcpSocketTest, ClosedSocketsGetNoNotifications) {
    int peer1, peer2;
    auto closedOne = AcceptOne(&peer1, "closed");
    auto destroyed = AcceptOne(&peer2, "destroyed");
    journal.events.clear();
    test::SendAll(peer1, "data");
    test::SendAll(peer2, "data");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    closedOne->Close();
    destroyed.reset();
    close(peer1);
    close(peer2);
    RunFor(reactor, 100);
    EXPECT_EQ(closedOne->receives + closedOne->closes, 0);
    EXPECT_TRUE(journal.events.empty());
}

TEST_F(TcpSocketTest, NotificationsDuringABlockingReceiveComeAfterItInOrder) {
    int peerA, peerB, peerC;
    auto a = AcceptOne(&peerA, "a");
    auto b = AcceptOne(&peerB, "b");
    auto c = AcceptOne(&peerC, "c");
    journal.events.clear();
    std::thread far([&] {
        test::SendAll(peerB, "to b");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        test::SendAll(peerC, "to c");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        test::SendAll(peerA, "to a");
    });
    char buf[16];
    EXPECT_EQ(a->Receive(buf, sizeof buf), 4) << "blocks until a's own data";
    far.join();
    EXPECT_TRUE(journal.events.empty()) << "nothing was delivered inside the wait";
    ASSERT_TRUE(RunUntil(reactor, [&] { return b->receives == 1 && c->receives == 1; }));
    EXPECT_EQ(a->receives, 0);
    close(peerA);
    close(peerB);
    close(peerC);
}

TEST_F(TcpSocketTest, WhileAnOperationBlocksTheHookRunsButNothingIsDelivered) {
    int peerA, peerB;
    auto a = AcceptOne(&peerA, "a");
    auto b = AcceptOne(&peerB, "b");
    journal.events.clear();
    struct Target : MessageTarget {
        int seen = 0;
        void OnMessage(unsigned, std::uintptr_t, std::intptr_t) override { ++seen; }
    } target;
    reactor.Post(&target, 1, 0, 0);
    int hookRuns = 0;
    reactor.SetWhileBlocked([&] {
        ++hookRuns;
        reactor.ProcessPending();  // as a window's loop would try to
    });
    test::SendAll(peerB, "to b");
    std::thread far([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        test::SendAll(peerA, "to a");
    });
    char buf[16];
    EXPECT_EQ(a->Receive(buf, sizeof buf), 4);
    far.join();
    EXPECT_GE(hookRuns, 2);
    EXPECT_EQ(target.seen, 0);
    EXPECT_TRUE(journal.events.empty());
    reactor.SetWhileBlocked(nullptr);
    ASSERT_TRUE(RunUntil(reactor, [&] { return target.seen == 1 && b->receives == 1; }));
    close(peerA);
    close(peerB);
}

TEST_F(TcpSocketTest, ServerPortCanListenAgainAtOnceButNotTwice) {
    RecordingSocket server(reactor, journal, "server");
    ASSERT_TRUE(server.Create(0));
    ASSERT_TRUE(server.Listen(5));
    int fixedPort = server.LocalPort();
    int peer = test::ConnectTo(fixedPort);
    ASSERT_TRUE(RunUntil(reactor, [&] { return server.accepts == 1; }));
    RecordingSocket conn(reactor, journal, "conn");
    ASSERT_TRUE(server.Accept(conn));
    conn.Close();  // our side closes first: its port sits in TIME_WAIT
    server.Close();
    close(peer);

    RecordingSocket again(reactor, journal, "again");
    ASSERT_TRUE(again.Create(fixedPort)) << SystemErrorText(again.LastError());
    ASSERT_TRUE(again.Listen(5));
    RecordingSocket twice(reactor, journal, "twice");
    EXPECT_FALSE(twice.Create(fixedPort));
    EXPECT_EQ(twice.LastError(), EADDRINUSE);
}

TEST_F(TcpSocketTest, ListenFailsWhenAnotherSocketListensBetweenBindAndListen) {
    RecordingSocket late(reactor, journal, "late");
    const int free = test::UnusedPort();
    int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ASSERT_EQ(setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(free));
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_TRUE(late.Create(free));  // both bound, neither listening: allowed
    ASSERT_EQ(listen(other, 5), 0);
    EXPECT_FALSE(late.Listen(SOMAXCONN));
    EXPECT_EQ(late.LastError(), EADDRINUSE);
    close(other);
}

TEST_F(TcpSocketTest, CancelledWaitsEndAtOnceUntilResumed) {
    int peer;
    auto conn = AcceptOne(&peer);
    int small = 4096;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string block(8 << 20, 'c');
    int hookRuns = 0;
    reactor.SetWhileBlocked([&] {
        if (++hookRuns == 2) reactor.CancelWaits();
    });
    EXPECT_EQ(conn->Send(block.data(), static_cast<int>(block.size())), -1);
    EXPECT_EQ(conn->LastError(), ECANCELED);
    EXPECT_EQ(hookRuns, 2);
    // Still cancelled: the next send that would wait fails without waiting.
    EXPECT_EQ(conn->Send(block.data(), static_cast<int>(block.size())), -1);
    EXPECT_EQ(hookRuns, 2);
    reactor.ResumeWaits();
    reactor.SetWhileBlocked(nullptr);
    int otherPeer;
    auto other = AcceptOne(&otherPeer, "other");
    EXPECT_EQ(other->Send("after", 5), 5);
    EXPECT_EQ(test::ReadFor(otherPeer, 200), "after");
    close(otherPeer);
    close(peer);
}

// The limit counts from the last byte that moved: a slow reader is waited for as long as
// it takes, one that stops is given up on after the limit.
TEST_F(TcpSocketTest, ASendGivesUpOnlyWhenNoByteMovedForItsStallLimit) {
    int peer;
    auto conn = AcceptOne(&peer);
    int small = 4096;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string block(4 << 20, 's');
    const auto limit = std::chrono::milliseconds(300);

    // A reader that pauses 100 ms between its first reads: slow, but never stalled.
    std::atomic<bool> reading{true};
    std::size_t got = 0;
    std::thread reader([&] {
        char buffer[65536];
        for (int reads = 0; reading && got < block.size(); ++reads) {
            pollfd pfd{peer, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            if (reads < 8) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    EXPECT_EQ(conn->Send(block.data(), static_cast<int>(block.size()), limit),
              static_cast<int>(block.size()));
    EXPECT_FALSE(conn->SendStalled());
    reading = false;
    reader.join();

    // Nobody reads any more: the send ends after the limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(conn->Send(block.data(), static_cast<int>(block.size()), limit), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(conn->SendStalled());
    EXPECT_EQ(conn->LastError(), ETIMEDOUT);
    EXPECT_GE(waited, limit);
    EXPECT_LT(waited, std::chrono::seconds(3));
    close(peer);
}

TEST_F(TcpSocketTest, PortUsesTheLowSixteenBits) {
    RecordingSocket wrapped(reactor, journal, "wrapped");
    int free = test::UnusedPort();
    ASSERT_TRUE(wrapped.Create(free + 65536));
    EXPECT_EQ(wrapped.LocalPort(), free);
}

}  // namespace
}  // namespace kavrel
