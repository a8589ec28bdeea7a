// A client channel that keeps trying (RETRY), a receiver that stops reading (SENDLIMIT) and
// the service's start, with a fake window on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "RelayFixture.h"
#include "log/LogCatalogue.h"
#include "platform/SystemErrorText.h"

namespace kavrel::test {
namespace {

std::string ErrorText(int error) {
    return Cp932ToUtf8(SystemErrorText(error));
}

// Channel 1 a server, channel 2 a client of a listener of the test's, both open.
class RetryTest : public RelayTest {
  protected:
    void Open(int retrySeconds) {
        port1 = ServerChannel(1);
        remote = ClientChannelOfListener(2, &port2);
        window.values.Retry(2) = retrySeconds;
        relay->ConnectAll();
        Settle();
        ASSERT_TRUE(Running());
        far = AcceptWithin(remote, 2000);
        ASSERT_GE(far, 0);
        log.Clear();
    }
    // The upstream goes away: its connection closes and nothing listens any more (the
    // fixture still holds the port, so it is not given to anything else meanwhile).
    void Outage() {
        close(remote);
        fds.erase(std::find(fds.begin(), fds.end(), remote));
        close(far);
        far = -1;
    }
    std::string Port2() const { return std::to_string(port2); }

    int port1 = 0, port2 = 0;
    int remote = -1, far = -1;
};

TEST_F(RetryTest, AClientChannelKeepsTryingWithOneErrorLineAndTheOtherChannelStaysOpen) {
    Open(1);
    Outage();
    ASSERT_TRUE(Run([&] { return Lines() == 2; }));
    EXPECT_TRUE(Running()) << "trying again is running";
    EXPECT_TRUE(window.locked[2]);
    // Meanwhile channel 1 accepts.
    int source = Join(1, port1);
    const std::string sourceLabel = LocalPortText(source);
    // Two more attempts fail unseen, each RETRY after the last; then the upstream is back,
    // and the next attempt still waits for its time.
    for (int attempt = 0; attempt < 2; ++attempt) {
        reactor.SkipAhead(std::chrono::seconds(1));
        RunFor(reactor, 100);
    }
    remote = ListenOn(port2);
    ASSERT_GE(remote, 0);
    fds.push_back(remote);
    RunFor(reactor, 100);
    EXPECT_EQ(Lines(), 3u) << "connected before RETRY was over";
    reactor.SkipAhead(std::chrono::seconds(1));
    ASSERT_TRUE(Run([&] { return Lines() == 4; }, 3000));
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             Line("切断", 2, "127.0.0.1", Port2()),
                             Line("*ER*", 2, "127.0.0.1", Port2(), ErrorText(ECONNREFUSED)),
                             Line("接続", 1, "127.0.0.1", sourceLabel),
                             Line("接続", 2, "127.0.0.1", Port2()),
                         }));
    EXPECT_TRUE(Running());
    EXPECT_EQ(reactor.PendingTimers(), 0u);

    // It relays again.
    far = AcceptWithin(remote, 2000);
    fds.push_back(far);
    ASSERT_TRUE(SendAll(source, "again"));
    std::string got;
    ASSERT_TRUE(Run([&] {
        got += ReadFor(far, 1);
        return got == "again";
    }));

    // A second outage is logged afresh.
    log.Clear();
    fds.erase(std::find(fds.begin(), fds.end(), far));
    Outage();
    ASSERT_TRUE(Run([&] { return Lines() == 2; }));
    EXPECT_EQ(log.lines[1], Line("*ER*", 2, "127.0.0.1", Port2(), ErrorText(ECONNREFUSED)));
}

TEST_F(RetryTest, DisconnectEndsTheAttempts) {
    Open(1);
    Outage();
    ASSERT_TRUE(Run([&] { return Lines() == 2; }));
    ASSERT_EQ(reactor.PendingTimers(), 1u);
    relay->DisconnectAll();
    EXPECT_TRUE(Stopped());
    EXPECT_FALSE(window.locked[2]);
    EXPECT_EQ(reactor.PendingTimers(), 0u);
    remote = ListenOn(port2);
    fds.push_back(remote);
    log.Clear();
    reactor.SkipAhead(std::chrono::milliseconds(1500));
    RunFor(reactor, 100);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(AcceptWithin(remote, 0), -1) << "nothing connected";
}

TEST_F(RelayTest, TheServiceStartsWithAClientThatIsNotThereYetOnlyWhenItMayRetry) {
    struct Case {
        const char* name;
        int retry;
        int failed;  // the channel that could not be opened
    };
    for (const Case& c : {Case{"retry", 1, 0}, Case{"no retry", 0, 2}}) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const int port1 = ServerChannel(1);
        const ReservedPort port2;
        window.SetMode(2, false);
        window.values.Address(2) = "127.0.0.1";
        window.values.Port(2) = std::to_string(port2);
        window.values.Retry(2) = c.retry;
        window.failed = 0;
        EXPECT_EQ(relay->StartUnattended(), 0) << "the attempt goes on in the background";
        Settle();
        EXPECT_EQ(window.failed, c.failed);
        std::vector<std::string> expected = {
            Line("接続", 1, "SERVER", std::to_string(port1)),
            Line("*ER*", 2, "127.0.0.1", std::to_string(port2), ErrorText(ECONNREFUSED)),
        };
        if (c.failed != 0) {
            expected.push_back(Line("切断", 1, "SERVER", std::to_string(port1)));
            EXPECT_EQ(relay->WhyStopped().error, ECONNREFUSED);
            EXPECT_EQ(relay->WhyStopped().ErrorLine(), log.raw[1]);
        }
        EXPECT_EQ(log.lines, expected);
        EXPECT_EQ(Running(), c.failed == 0);
        relay->DisconnectAll();
    }
}

// Why an opening failed comes as a value: the channel, what it could not open and the
// reason, which give again the very *ER* line logged for it. A start that gets through
// leaves nothing to tell.
TEST_F(RelayTest, WhyStoppedIsTheValueOfTheErrorLineThatEndedTheOpening) {
    struct Case {
        const char* name;
        bool server1;
        const char* port1;
        const char* port2;
        int channel;  // that failed; 0: none
        const char* address;
    };
    for (const Case& c : {Case{"port out of range", true, "70000", "1", 1, "SERVER"},
                          Case{"client of port 0", true, "0", "0", 2, "127.0.0.1"},
                          Case{"both servers in pair mode", true, "0", "0", 2, "SERVER"},
                          Case{"opens", true, "0", "0", 0, ""}}) {
        SCOPED_TRACE(c.name);
        log.Clear();
        window.values.pairMode = std::string(c.name).starts_with("both") ? 1 : 0;
        window.SetMode(1, c.server1);
        window.values.Port(1) = c.port1;
        const bool client2 = c.channel == 2 && c.address != std::string("SERVER");
        window.SetMode(2, !client2);
        window.values.Address(2) = client2 ? "127.0.0.1" : "";
        window.values.Port(2) = c.channel == 0 ? "0" : c.port2;
        relay->ConnectAll();
        Settle();
        const StopReason& why = relay->WhyStopped();
        EXPECT_EQ(why.channel, c.channel);
        EXPECT_EQ(Running(), c.channel == 0);
        if (c.channel == 0) {
            EXPECT_EQ(why.ErrorLine(), "");
        } else {
            ASSERT_FALSE(log.raw.empty());
            EXPECT_EQ(why.address, c.address);
            EXPECT_EQ(why.error, EINVAL);
            EXPECT_EQ(why.ErrorLine(), log.raw.back());
        }
        relay->DisconnectAll();
    }
    window.values.pairMode = 0;
}

// Channel 1 a server with a source; channel 2 a server with receivers, of which one never
// reads. Every healthy receiver reads all the time.
class SendLimitTest : public RelayTest {
  protected:
    void TearDown() override {
        stop = true;
        for (auto& r : readers) r.join();
        RelayTest::TearDown();
    }
    // The bytes go to a buffer the fixture keeps: a reader may still be reading after the
    // test's body has ended, until TearDown stops it.
    const std::string& ReadAllTheTime(int fd) {
        std::string& into = received.emplace_back();
        readers.emplace_back([this, fd, &into] {
            char buffer[65536];
            while (!stop) {
                pollfd pfd{fd, POLLIN, 0};
                if (poll(&pfd, 1, 50) <= 0) continue;
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                into.append(buffer, static_cast<std::size_t>(n));
            }
        });
        return into;
    }
    std::atomic<bool> stop{false};
    std::deque<std::string> received;
    std::vector<std::thread> readers;
    // What the readers fill lives as long as they run: they stop only in TearDown, after
    // the test body's own variables are gone.
    std::vector<std::string> got = std::vector<std::string>(3);
    std::string rest;
};

TEST_F(SendLimitTest, AReceiverThatStopsReadingIsDroppedAndTheOthersGetEveryByte) {
    window.values.sendLimit = 1;
    const int port1 = ServerChannel(1);
    const int port2 = ServerChannel(2);
    relay->ConnectAll();
    Settle();
    const int source = Join(1, port1);
    std::vector<int> sinks;
    for (int i = 0; i < 3; ++i) {
        const int before = relay->ConnectionsHeld(2);
        int fd = i == 1 ? ConnectTo(port2, 4096) : ConnectTo(port2);
        fds.push_back(fd);
        ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(2) > before; }));
        sinks.push_back(fd);
    }
    const std::string stalledLabel = LocalPortText(sinks[1]);
    const std::string& got0 = ReadAllTheTime(sinks[0]);
    const std::string& got2 = ReadAllTheTime(sinks[2]);
    log.Clear();

    const std::string data(8 << 20, 'd');
    std::thread writer([&] { SendAll(source, data); });
    const auto start = std::chrono::steady_clock::now();
    const bool done = RunSkipping(
        [&] {
            return relay->ConnectionIn(2, 1) == nullptr && got0.size() == data.size() &&
                   got2.size() == data.size();
        },
        20000);
    writer.join();
    ASSERT_TRUE(done) << got0.size() << " " << got2.size();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(got0 == data && got2 == data);

    const std::string stalled = Cp932ToUtf8(kSendStalledText);
    const auto error = std::find(log.lines.begin(), log.lines.end(),
                                 Line("*ER*", 2, "127.0.0.1", stalledLabel, stalled));
    ASSERT_NE(error, log.lines.end()) << ::testing::PrintToString(log.lines);
    ASSERT_NE(error + 1, log.lines.end());
    EXPECT_EQ(*(error + 1), Line("切断", 2, "127.0.0.1", stalledLabel));
    // It lost data, and can tell: its connection ends with a reset.
    char buffer[65536];
    ssize_t n = 0;
    for (int i = 0; i < 100 && (n = recv(sinks[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0; ++i) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(relay->ChannelTotals(2).receiversDropped, 1u);
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [](const std::string& l) { return l.starts_with("*ER*"); }),
              1);
    // Relaying went on after it.
    EXPECT_NE(std::find_if(error + 2, log.lines.end(),
                           [](const std::string& l) { return l.starts_with("->受 1="); }),
              log.lines.end());
    EXPECT_TRUE(Running());
}

TEST_F(SendLimitTest, AClientChannelWhoseReceiverStopsReadingConnectsAgain) {
    window.values.sendLimit = 1;
    const int port1 = ServerChannel(1);
    int port2 = 0;
    int remote = ClientChannelOfListener(2, &port2);
    // The upstream's first connection never reads.
    const int small = 4096;
    setsockopt(remote, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    relay->ConnectAll();
    Settle();
    int far = AcceptWithin(remote, 2000);
    ASSERT_GE(far, 0);
    fds.push_back(far);
    const int source = Join(1, port1);
    log.Clear();

    const std::string data(8 << 20, 'd');
    std::thread writer([&] { SendAll(source, data); });
    const std::string stalled = Cp932ToUtf8(kSendStalledText);
    const std::string port = std::to_string(port2);
    bool reconnected = RunSkipping(
        [&] {
            return std::find(log.lines.begin(), log.lines.end(),
                             Line("接続", 2, "127.0.0.1", port)) != log.lines.end();
        },
        10000);
    // The new connection reads, so the rest of the data can go.
    int second = AcceptWithin(remote, 2000);
    ASSERT_GE(second, 0);
    fds.push_back(second);
    ReadAllTheTime(second);
    Run([&] { return false; }, 500);
    shutdown(source, SHUT_WR);
    writer.join();
    ASSERT_TRUE(reconnected) << ::testing::PrintToString(log.lines);
    const auto error =
        std::find(log.lines.begin(), log.lines.end(), Line("*ER*", 2, "127.0.0.1", port, stalled));
    ASSERT_NE(error, log.lines.end());
    ASSERT_GE(log.lines.end() - error, 3);
    EXPECT_EQ(*(error + 1), Line("切断", 2, "127.0.0.1", port));
    // The new connection is made in the background while channel 1 goes on.
    EXPECT_NE(std::find(error + 2, log.lines.end(), Line("接続", 2, "127.0.0.1", port)),
              log.lines.end());
    EXPECT_TRUE(Running());
}

}  // namespace
}  // namespace kavrel::test
