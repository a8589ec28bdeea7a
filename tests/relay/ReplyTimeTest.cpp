// Per connection timing: a Received line that answers a block sent to the same connection
// carries the time since that block went out, and the time since the connection's
// previous Received line; the status table reads the last reply time and the median.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "RelayFixture.h"

namespace kavrel::test {
namespace {

// The facts that came with each Received line, by the line's channel.
class TimingLog : public RecordingLog {
  public:
    using LogSink::AddDataLine;
    void AddDataLine(std::string&& head, std::shared_ptr<const DataBlock> data,
                     const LineFacts& facts) override {
        if (head.starts_with("->")) {
            received.push_back({head[5] - '0', facts.sinceReceived, facts.reply});
        }
        LogSink::AddDataLine(std::move(head), std::move(data), facts);
    }
    struct Received {
        int channel;
        std::int64_t sinceReceived;
        std::int64_t reply;
    };
    std::vector<Received> received;
};

constexpr std::int64_t kMs = 1000000;

TEST(ReplyTimeTest, APeerThatAnswersAfter50MsReads50MsAsItsReplyTime) {
    Reactor reactor;
    int error = 0;
    ASSERT_TRUE(reactor.Start(&error));
    FakeWindow window;
    TimingLog log;
    Relay relay(reactor, window, log);
    const ReservedPort port1;
    const ReservedPort port2;
    window.SetMode(1, true);
    window.values.Port(1) = std::to_string(port1);
    const int listener = ListenOn(port2);
    ASSERT_GE(listener, 0);
    window.SetMode(2, false);
    window.values.Port(2) = std::to_string(port2);
    window.values.Address(2) = "127.0.0.1";
    relay.ConnectAll();
    ASSERT_TRUE(RunUntil(reactor, [&] { return !relay.Opening(); }));
    // The answering peer: each request read is answered 50 ms later, as near as its sleep
    // allows on a busy machine; it notes how long it really took.
    constexpr int kRounds = 5;
    std::vector<std::int64_t> took;
    std::thread peer([listener, &took] {
        const int fd = AcceptWithin(listener, 5000);
        for (int i = 0; fd >= 0 && i < kRounds; ++i) {
            if (ReadFor(fd, 5000, 3).size() != 3) break;
            const auto read = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Taken before the send: the relay cannot read the answer sooner, however long
            // a busy machine keeps this thread from running after it.
            took.push_back(
                std::chrono::nanoseconds(std::chrono::steady_clock::now() - read).count());
            if (!SendAll(fd, "ans")) break;
        }
        if (fd >= 0) close(fd);
    });
    const int source = ConnectTo(port1);
    ASSERT_GE(source, 0);
    ASSERT_TRUE(RunUntil(reactor, [&] { return relay.ConnectionsHeld(1) == 1; }));
    ASSERT_TRUE(RunUntil(reactor, [&] { return relay.ConnectionsHeld(2) == 1; }));
    // From the request's send to its answer's arrival, as the client saw it: a reply time
    // can be no longer.
    std::vector<std::int64_t> roundTrips;
    for (int i = 0; i < kRounds; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(SendAll(source, "req"));
        std::string answer;
        ASSERT_TRUE(RunUntil(reactor, [&] { return (answer += ReadFor(source, 0)).size() >= 3; }));
        roundTrips.push_back(
            std::chrono::nanoseconds(std::chrono::steady_clock::now() - asked).count());
    }
    peer.join();
    const Connection* upstream = relay.ConnectionIn(2, 0);
    ASSERT_NE(upstream, nullptr);
    const ReplyTimes& replies = upstream->counters.replies;
    close(source);
    close(listener);

    std::vector<TimingLog::Received> answers;
    std::vector<TimingLog::Received> requests;
    for (const auto& r : log.received) {
        (r.channel == 2 ? answers : requests).push_back(r);
    }
    ASSERT_EQ(answers.size(), std::size_t{kRounds});
    ASSERT_EQ(requests.size(), std::size_t{kRounds});
    ASSERT_EQ(took.size(), std::size_t{kRounds});
    // The first request answers nothing; each later one follows an answer sent its way.
    EXPECT_EQ(requests[0].reply, -1);
    EXPECT_GE(requests[1].reply, 0);
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(took[i], 50 * kMs);
        // Bounds that hold however busy the machine is: the relay sent (and noted the time
        // a moment after) before the peer read, and read the answer before the client had it.
        EXPECT_GE(answers[i].reply + 5 * kMs, took[i]);
        EXPECT_LE(answers[i].reply, roundTrips[i]);
        if (i == 0) {
            EXPECT_EQ(answers[i].sinceReceived, -1);
        } else {
            // The previous answer, then a request's way there and the peer's 50 ms.
            EXPECT_GE(answers[i].sinceReceived, answers[i].reply);
            EXPECT_LT(answers[i].sinceReceived, 5000 * kMs);
        }
    }
    ASSERT_TRUE(replies.Any());
    EXPECT_EQ(replies.Last().count(), answers.back().reply);
    // The peer's 50 ms (as its sleep gave it) within 5 ms; a median, so that one turn of
    // the loop delayed by a busy machine does not count.
    std::vector<std::int64_t> sorted = took;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(replies.Median().count(), sorted[kRounds / 2], 5 * kMs);
}

TEST(ReplyTimeTest, MedianOfTheKeptTimes) {
    using std::chrono::nanoseconds;
    struct Case {
        std::vector<long> added;
        long median;
    };
    const Case cases[] = {
        {{7}, 7},
        {{1, 9}, 5},
        {{30, 10, 20}, 20},
        {{5, 1, 100, 2}, 3},  // the two middle ones' mean
    };
    for (const Case& c : cases) {
        ReplyTimes times;
        for (long t : c.added) times.Add(nanoseconds(t));
        EXPECT_EQ(times.Median().count(), c.median);
        EXPECT_EQ(times.Last().count(), c.added.back());
    }
    // Only the last kKept count: older times have gone.
    ReplyTimes times;
    for (std::size_t i = 0; i < ReplyTimes::kKept; ++i) times.Add(nanoseconds(1000));
    for (std::size_t i = 0; i < ReplyTimes::kKept / 2 + 1; ++i) times.Add(nanoseconds(1));
    EXPECT_EQ(times.Median().count(), 1);
}

}  // namespace
}  // namespace kavrel::test
