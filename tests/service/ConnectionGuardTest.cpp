// The guard in front of the service's HTTP servers, with a plain listener of the test's in
// the server's place: what reaches the server and when, and which peers are held or let go.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPeer.h"
#include "app/ConnectionGuard.h"

namespace kavrel::test {
namespace {

using std::chrono::milliseconds;

// True once `fd` has been closed by the far side within `ms` (an end or a reset).
bool ClosedWithin(int fd, int ms) {
    const auto end = std::chrono::steady_clock::now() + milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 20) != 1) continue;
        char byte;
        const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
}

class ConnectionGuardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = ListenOnAnyPort(&serverPort_);
        ASSERT_GE(server_, 0);
    }
    void TearDown() override {
        guard_.reset();
        for (int fd : fds_) close(fd);
        close(server_);
    }
    void Start(const ConnectionGuard::Limits& limits) {
        std::string error;
        guard_ =
            ConnectionGuard::Listen(SocketAddress::FromIpv4Endpoint("127.0.0.1:0"), limits, error);
        ASSERT_NE(guard_, nullptr) << error;
        ASSERT_TRUE(guard_->Start(serverPort_, error)) << error;
    }
    // A connection from `source` that has sent `bytes`; kept until the test ends.
    int Open(const std::string& bytes, const char* source = "127.0.0.1") {
        const int fd = ConnectFromTo(source, "127.0.0.1", guard_->Port());
        EXPECT_GE(fd, 0) << source;
        if (fd < 0) return -1;
        fds_.push_back(fd);
        EXPECT_TRUE(bytes.empty() || SendAll(fd, bytes));
        return fd;
    }
    // The connection the guard made to the server, within `ms`, or -1.
    int Passed(int ms) {
        const int fd = AcceptWithin(server_, ms);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    static constexpr ConnectionGuard::Limits kRoomy{8, 32, milliseconds(10000),
                                                    milliseconds(10000)};
    static constexpr const char* kHalf = "GET / HTTP/1.1\r\n";

    int server_ = -1;
    int serverPort_ = 0;
    std::unique_ptr<ConnectionGuard> guard_;
    std::vector<int> fds_;
};

TEST_F(ConnectionGuardTest, PassesARequestOnOnlyOnceItsHeadIsWholeAndRelaysTheAnswer) {
    Start(kRoomy);
    const struct {
        std::vector<std::string> pieces;  // all but the last leave the head unfinished
        std::string source;
    } cases[] = {
        {{"GET / HT", "TP/1.1\r\nHost: x\r", "\n\r\n"}, "127.0.0.1"},
        {{"POST /send HTTP/1.1\r\nContent-Length: 4\r\n", "\r\nbody"}, "127.0.0.2"},
        {{"GET /metrics HTTP/1.0\n", "\n"}, "127.0.0.3"},
    };
    for (const auto& c : cases) {
        const int client = Open(c.pieces.front(), c.source.c_str());
        std::string sent = c.pieces.front();
        for (std::size_t i = 1; i < c.pieces.size(); ++i) {
            EXPECT_EQ(Passed(200), -1) << "passed on before its head was whole: " << sent;
            ASSERT_TRUE(SendAll(client, c.pieces[i]));
            sent += c.pieces[i];
        }
        const int server = Passed(2000);
        ASSERT_GE(server, 0) << sent;
        EXPECT_EQ(ReadFor(server, 200), sent);
        // The server sees the guard's connection; the guard names the peer behind it.
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ASSERT_EQ(getpeername(server, reinterpret_cast<sockaddr*>(&from), &length), 0);
        EXPECT_EQ(guard_->PeerOf(ntohs(from.sin_port)), c.source);

        ASSERT_TRUE(SendAll(server, "HTTP/1.1 200 OK\r\n\r\nanswer"));
        shutdown(server, SHUT_WR);
        EXPECT_EQ(ReadFor(client, 2000), "HTTP/1.1 200 OK\r\n\r\nanswer");
        EXPECT_TRUE(ClosedWithin(client, 2000)) << "the answer's end is the connection's";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!guard_->PeerOf(ntohs(from.sin_port)).empty() &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        EXPECT_EQ(guard_->PeerOf(ntohs(from.sin_port)), "") << "forgotten once it ended";
    }
}

// More than its buffers hold, both ways at once: every byte arrives, in order.
TEST_F(ConnectionGuardTest, RelaysMoreThanItsBuffersHoldBothWays) {
    Start(kRoomy);
    std::string request = "POST /send HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n";
    std::string answer = "HTTP/1.1 200 OK\r\n\r\n";
    for (int i = 0; request.size() < 3000000; ++i) request += std::to_string(i) + ",";
    for (int i = 0; answer.size() < 3000000; ++i) answer += std::to_string(i) + ";";
    const int client = Open("");
    std::thread sending([&] { EXPECT_TRUE(SendAll(client, request)); });
    const int server = Passed(2000);
    ASSERT_GE(server, 0);
    std::thread answering([&] { EXPECT_TRUE(SendAll(server, answer)); });
    EXPECT_EQ(ReadFor(server, 2000, request.size()), request);
    sending.join();
    EXPECT_EQ(ReadFor(client, 2000, answer.size()), answer);
    answering.join();
}

// A server that answers without reading the body (413, 401) and closes: the answer still
// reaches the peer, which is still sending.
TEST_F(ConnectionGuardTest, AnAnswerGivenBeforeTheBodyWasReadReachesThePeer) {
    Start(kRoomy);
    const int client = Open("POST /send HTTP/1.1\r\nContent-Length: 50000000\r\n\r\n");
    std::atomic<bool> sending{true};
    std::thread body([&] {
        const std::string chunk(65536, 'x');
        for (int i = 0; i < 700 && sending && SendAll(client, chunk); ++i) {
        }
    });
    const int server = Passed(2000);
    ASSERT_GE(server, 0);
    EXPECT_NE(ReadFor(server, 200, 1000).find("Content-Length"), std::string::npos);
    const std::string answer = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(SendAll(server, answer));
    ResetAndClose(server);
    fds_.erase(std::find(fds_.begin(), fds_.end(), server));
    EXPECT_EQ(ReadFor(client, 2000), answer);
    sending = false;
    body.join();
}

// A newcomer over a bound takes the place of the oldest connection still sending its head:
// the same peer's for the peer's bound, anyone's for the bound in all.
TEST_F(ConnectionGuardTest, ANewcomerOverABoundTakesTheOldestWaitingPlace) {
    Start({3, 5, milliseconds(10000), milliseconds(10000)});
    std::vector<int> first;
    for (int i = 0; i < 5; ++i) first.push_back(Open(kHalf));
    EXPECT_TRUE(ClosedWithin(first[0], 2000));
    EXPECT_TRUE(ClosedWithin(first[1], 2000));
    const int a = Open(kHalf, "127.0.0.2");
    const int b = Open(kHalf, "127.0.0.3");
    EXPECT_FALSE(ClosedWithin(first[2], 300)) << "five in all are allowed";
    const int c = Open(kHalf, "127.0.0.4");
    EXPECT_TRUE(ClosedWithin(first[2], 2000)) << "the oldest of all made room";
    for (int fd : {first[3], first[4], a, b, c}) EXPECT_FALSE(ClosedWithin(fd, 100));
    EXPECT_EQ(Passed(100), -1) << "no half-sent head reached the server";
}

// A request passed on is being answered: it keeps its place whatever comes after it, and a
// newcomer with no place it may take is closed.
TEST_F(ConnectionGuardTest, ARequestPassedOnKeepsItsPlaceInAFlood) {
    Start({2, 32, milliseconds(10000), milliseconds(10000)});
    const int asked = Open("GET /connections HTTP/1.1\r\n\r\n");
    const int server = Passed(2000);
    ASSERT_GE(server, 0);
    std::vector<int> flood;
    for (int i = 0; i < 20; ++i) flood.push_back(Open(kHalf));
    for (int i = 0; i < 19; ++i) EXPECT_TRUE(ClosedWithin(flood[i], 2000)) << i;
    EXPECT_FALSE(ClosedWithin(flood[19], 100)) << "the newest holds the one place left";
    ASSERT_TRUE(SendAll(server, "HTTP/1.1 200 OK\r\n\r\n[]"));
    close(server);
    EXPECT_EQ(ReadFor(asked, 2000), "HTTP/1.1 200 OK\r\n\r\n[]");

    // Both of the peer's places answering: the next is turned away at once.
    const int one = Open("GET / HTTP/1.1\r\n\r\n");
    const int two = Open("GET / HTTP/1.1\r\n\r\n");
    ASSERT_GE(Passed(2000), 0);
    ASSERT_GE(Passed(2000), 0);
    const int late = Open(kHalf);
    EXPECT_TRUE(ClosedWithin(late, 2000));
    EXPECT_FALSE(ClosedWithin(one, 100));
    EXPECT_FALSE(ClosedWithin(two, 100));
}

// A head trickling in is closed once its time from the accept is up, however steadily it
// trickles; a connection passed on is closed once nothing has moved for its own time.
TEST_F(ConnectionGuardTest, AHeadHasItsTimeFromTheAcceptAndAStalledPairItsOwn) {
    Start({8, 32, milliseconds(500), milliseconds(800)});
    const auto start = std::chrono::steady_clock::now();
    const int trickling = Open("GET / HTTP/1.1\r\n");
    bool closed = false;
    for (int i = 0; i < 30 && !closed; ++i) {
        closed = ClosedWithin(trickling, 100) || !SendAll(trickling, "X");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed) << "a byte every 100 ms kept it for ever";
    EXPECT_GE(took, milliseconds(400));
    EXPECT_EQ(Passed(0), -1);

    const int waiting = Open("GET / HTTP/1.1\r\n\r\n");
    ASSERT_GE(Passed(2000), 0);
    EXPECT_FALSE(ClosedWithin(waiting, 400)) << "past the head's time: it is no head any more";
    EXPECT_TRUE(ClosedWithin(waiting, 3000)) << "a silent server holds it for ever";
}

}  // namespace
}  // namespace kavrel::test
