// Per connection timing: a Received line that answers a block sent to the same connection
// carries the time since that block went out, and the time since the connection's
// previous Received line; the status table reads the last reply time, the median and the
// 99th percentile.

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

// The median and the 99th percentile from the histogram: each within 3 % of the time of its
// rank, never beyond the shortest or longest seen (so one time reads back exactly).
TEST(ReplyTimeTest, PercentilesOfKnownTimes) {
    using std::chrono::microseconds;
    struct Case {
        const char* name;
        std::vector<std::pair<long, int>> added;  // µs, how many times
        long median, p99;                         // µs
    };
    const Case cases[] = {
        {"one", {{7000, 1}}, 7000, 7000},
        {"below 16 µs", {{3, 1}, {9, 1}, {12, 1}}, 9, 12},
        {"a slow one in a hundred", {{1000, 99}, {500000, 1}}, 1000, 1000},
        {"two in a hundred", {{1000, 98}, {500000, 2}}, 1000, 500000},
        {"seconds", {{2000000, 3}, {90000000, 1}}, 2000000, 90000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyTimes times;
        std::uint64_t count = 0;
        for (const auto& [us, n] : c.added) {
            for (int i = 0; i < n; ++i, ++count) times.Add(microseconds(us));
        }
        EXPECT_EQ(times.Count(), count);
        EXPECT_EQ(times.Last().count(), c.added.back().first * 1000);
        const auto near = [](long want) { return std::max(want * 1000 * 3 / 100, 1000L); };
        EXPECT_NEAR(times.Median().count(), c.median * 1000, near(c.median));
        EXPECT_NEAR(times.Percentile(0.99).count(), c.p99 * 1000, near(c.p99));
    }
    // 1 ms to 100 ms, one each, in a shuffled order: the ranks' times.
    ReplyTimes spread;
    for (long i = 0; i < 100; ++i) spread.Add(microseconds(((i * 37) % 100 + 1) * 1000));
    EXPECT_NEAR(spread.Median().count(), 50000000, 1500000);
    EXPECT_NEAR(spread.Percentile(0.99).count(), 99000000, 3000000);
    // Its size does not grow with what it has seen.
    for (int i = 0; i < 100000; ++i) spread.Add(microseconds(i));
    EXPECT_EQ(spread.Count(), 100100u);
    static_assert(sizeof(ReplyTimes) < 2048);
}

}  // namespace
}  // namespace kavrel::test
