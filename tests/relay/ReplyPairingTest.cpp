// Requests and replies with framing on: a reply is paired with its request (Modbus/TCP by
// transaction id, several outstanding; otherwise the next message back), its time is its
// request's (on its Received line and as a decoded reply's rt=), and a request without a
// reply within REPLYTIMEOUT gets one 応答なし line. With FRAME unset nothing of it happens.

#include <gtest/gtest.h>

#include <deque>

#include "RelayFixture.h"
#include "log/LogCatalogue.h"
#include "platform/Cp932.h"
#include "relay/ReplyPairingHook.h"

namespace kavrel::test {
namespace {

constexpr std::int64_t kMs = 1000000;

// The reply time each Received line came with, and its bytes, by channel.
class PairingLog : public RecordingLog {
  public:
    using LogSink::AddDataLine;
    void AddDataLine(std::string&& head, std::shared_ptr<const DataBlock> data,
                     const LineFacts& facts) override {
        if (head.starts_with("->")) {
            received.push_back(
                {head[5] - '0',
                 std::string(reinterpret_cast<const char*>(data->Bytes()), data->Length()),
                 facts.reply});
        }
        LogSink::AddDataLine(std::move(head), std::move(data), facts);
    }
    struct Received {
        int channel;
        std::string bytes;
        std::int64_t reply;
    };
    // The reply time of the message from channel 2 that is `bytes`; -2 when none came.
    std::int64_t ReplyOf(const std::string& bytes) const {
        for (const Received& r : received) {
            if (r.channel == 2 && r.bytes == bytes) return r.reply;
        }
        return -2;
    }
    std::vector<Received> received;
};

class ReplyPairingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int error = 0;
        ASSERT_TRUE(reactor.Start(&error));
        relay = std::make_unique<Relay>(reactor, window, log);
    }
    void TearDown() override {
        relay.reset();
        for (int fd : fds) close(fd);
    }
    // Another case of a table, with a relay and connections of its own.
    void Restart() {
        TearDown();
        fds.clear();
        client = device = listener = -1;
        log.Clear();
        log.received.clear();
        window.values = SettingsValues{};
        relay = std::make_unique<Relay>(reactor, window, log);
    }
    // Channel 1 a server, channel 2 a client of a listener of the test; both framed alike.
    void Open(const std::string& frame, const std::string& timeout = std::string(),
              bool decode = false) {
        port1 = reserved.emplace_back();
        port2 = reserved.emplace_back();
        window.SetMode(1, true);
        window.values.Port(1) = std::to_string(port1);
        window.SetMode(2, false);
        window.values.Port(2) = std::to_string(port2);
        window.values.Address(2) = "127.0.0.1";
        if (!frame.empty()) {
            window.values.Of(1).frame = frame;
            window.values.Of(2).frame = frame;
        }
        if (decode) window.values.Of(2).decode = "MODBUS";
        if (!timeout.empty()) window.values.replyTimeout = timeout;
        listener = ListenOn(port2);
        ASSERT_GE(listener, 0);
        fds.push_back(listener);
        relay->ConnectAll();
        ASSERT_TRUE(RunUntil(reactor, [&] { return !relay->Opening(); }));
        client = ConnectTo(port1);
        ASSERT_GE(client, 0);
        fds.push_back(client);
        ASSERT_TRUE(RunUntil(reactor, [&] {
            if (device < 0) device = AcceptWithin(listener, 0);
            return device >= 0 && relay->ConnectionsHeld(1) == 1 && relay->ConnectionsHeld(2) == 1;
        }));
        fds.push_back(device);
    }
    // The client sends `bytes`, and the device has them once the relay has sent them on.
    void Ask(const std::string& bytes) {
        ASSERT_TRUE(SendAll(client, bytes));
        std::string heard;
        ASSERT_TRUE(RunUntil(reactor, [&] {
            heard += ReadFor(device, 0);
            return heard.size() >= bytes.size();
        }));
        ASSERT_EQ(heard, bytes);
    }
    // The device answers; the client has it once the relay has sent it on.
    void Answer(const std::string& bytes) {
        ASSERT_TRUE(SendAll(device, bytes));
        std::string got;
        ASSERT_TRUE(RunUntil(reactor, [&] {
            got += ReadFor(client, 0);
            return got.size() >= bytes.size();
        }));
    }
    void RunFor(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        RunUntil(
            reactor, [&] { return std::chrono::steady_clock::now() >= end; }, ms + 1000);
    }
    std::size_t CountWith(std::string_view text) const {
        std::size_t count = 0;
        for (const std::string& line : log.raw) {
            if (line.find(text) != std::string::npos) ++count;
        }
        return count;
    }
    // The rt= of channel 2's 解析 line holding `fields`, in ns; -1 without one.
    std::int64_t DecodedRt(const std::string& fields) const {
        for (const std::string& line : log.lines) {
            if (!line.starts_with("解析 2=") || line.find(fields) == std::string::npos) continue;
            const std::size_t at = line.find(" rt=");
            if (at == std::string::npos) return -1;
            return static_cast<std::int64_t>(std::stod(line.substr(at + 4)) * 1e6);
        }
        return -1;
    }
    const Connection* Device() const { return relay->ConnectionIn(2, 0); }

    Reactor reactor;
    FakeWindow window;
    PairingLog log;
    std::unique_ptr<Relay> relay;
    std::deque<ReservedPort> reserved;
    int port1 = 0, port2 = 0;
    int listener = -1, client = -1, device = -1;
    std::vector<int> fds;
};

// A Modbus/TCP read of holding registers with transaction id `tid`, and its reply.
std::string ReadRequest(int tid) {
    const char bytes[] = {static_cast<char>(tid >> 8),
                          static_cast<char>(tid & 0xff),
                          0,
                          0,
                          0,
                          6,
                          1,
                          3,
                          0,
                          static_cast<char>(tid),
                          0,
                          1};
    return std::string(bytes, sizeof bytes);
}
std::string ReadReply(int tid) {
    const char bytes[] = {
        static_cast<char>(tid >> 8), static_cast<char>(tid & 0xff), 0, 0, 0, 5, 1, 3, 2, 0,
        static_cast<char>(tid)};
    return std::string(bytes, sizeof bytes);
}

// Three requests outstanding, answered 3, 1, 2: each reply is timed from its own request.
// The first went 200 ms before the others, so its reply time is the longest by that much,
// which pairing by order would give to tid 3's reply instead.
TEST_F(ReplyPairingTest, ModbusTcpPairsByTransactionIdInAnyOrder) {
    Open("MODBUSTCP", std::string(), true);
    Ask(ReadRequest(1));
    RunFor(200);
    Ask(ReadRequest(2) + ReadRequest(3));
    Answer(ReadReply(3));
    Answer(ReadReply(1) + ReadReply(2));
    const std::int64_t rt1 = log.ReplyOf(ReadReply(1));
    const std::int64_t rt2 = log.ReplyOf(ReadReply(2));
    const std::int64_t rt3 = log.ReplyOf(ReadReply(3));
    ASSERT_GE(rt1, 0);
    ASSERT_GE(rt2, 0);
    ASSERT_GE(rt3, 0);
    EXPECT_GE(rt1, rt3 + 200 * kMs);
    EXPECT_GE(rt1, rt2 + 200 * kMs);
    EXPECT_GE(rt2, rt3) << "tid 2 went with tid 3 and was answered after it";
    // The decoded replies' rt= are the same times, in ms to the µs.
    EXPECT_NEAR(DecodedRt("tid=1 "), rt1, 1000);
    EXPECT_NEAR(DecodedRt("tid=3 "), rt3, 1000);
    const ReplyTimes& replies = Device()->counters.replies;
    EXPECT_EQ(replies.Count(), 3u);
    EXPECT_EQ(replies.Last().count(), rt2);
    // A reply to no request outstanding (tid 9) is timed from nothing.
    Answer(ReadReply(9));
    EXPECT_EQ(log.ReplyOf(ReadReply(9)), -1);
    EXPECT_EQ(replies.Count(), 3u);
    EXPECT_EQ(CountWith(Utf8ToCp932("応答なし")), 0u);
    // The channel's figures for the metrics: the three reply times, and an exception reply
    // by its function code.
    Ask(ReadRequest(4));
    Answer(std::string("\0\x04\0\0\0\x03\x01\x83\x02", 9));
    const ChannelCounters totals = relay->ChannelTotals(2);
    EXPECT_EQ(totals.replies.count, 4u);
    EXPECT_EQ(totals.modbusExceptions[3], 1u);
    EXPECT_EQ(relay->ChannelTotals(1).replies.count, 0u);
}

// Another framing: the next message back answers every message sent since the last one (a
// request of several lines, or a command that has no reply of its own), timed from the last;
// the messages after it answer nothing, and none of them is left without a reply.
TEST_F(ReplyPairingTest, OtherFramingsPairTheNextMessageBack) {
    Open("<LF>", "60000");
    Ask("a\n");
    RunFor(150);
    Ask("b\n");
    Answer("A\nB\n");
    const std::int64_t a = log.ReplyOf("A\n");
    ASSERT_GE(a, 0);
    EXPECT_LT(a, 150 * kMs) << "timed from the last message of the request";
    EXPECT_EQ(log.ReplyOf("B\n"), -1);
    EXPECT_EQ(Device()->counters.replies.Count(), 1u);
    reactor.SkipAhead(std::chrono::milliseconds(120000));
    RunFor(50);
    EXPECT_EQ(CountWith(Utf8ToCp932("応答なし")), 0u);
    EXPECT_EQ(Device()->counters.unanswered, 0u);
}

// No reply within REPLYTIMEOUT: one line naming the request, whatever comes after; a reply
// that comes later answers nothing. The timers' clock is moved on, not waited for.
TEST_F(ReplyPairingTest, ARequestWithoutAReplyGetsOneLine) {
    struct Case {
        const char* name;
        std::string frame, request, late;
        std::string line;
    };
    const Case cases[] = {
        {"modbus", "MODBUSTCP", ReadRequest(7), ReadReply(7), NoReplyToRequestText(7, 3, 12)},
        {"lines", "<CR><LF>", "ping\r\n", "pong\r\n", NoReplyToRequestText(-1, -1, 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        Open(c.frame, "60000");
        Ask(c.request);
        RunFor(50);
        EXPECT_EQ(CountWith(Utf8ToCp932("応答なし")), 0u) << "not yet due";
        reactor.SkipAhead(std::chrono::milliseconds(60001));
        RunUntil(reactor, [&] { return CountWith(c.line) > 0; });
        reactor.SkipAhead(std::chrono::milliseconds(120000));
        RunFor(50);
        EXPECT_EQ(CountWith(c.line), 1u);
        EXPECT_EQ(CountWith(Utf8ToCp932("応答なし")), 1u);
        EXPECT_EQ(Device()->counters.unanswered, 1u);
        Answer(c.late);
        EXPECT_EQ(log.ReplyOf(c.late), -1);
    }
    EXPECT_EQ(Cp932ToUtf8(NoReplyToRequestText(7, 3, 12)),
              "応答なし: 要求(tid=7 fc=3、12バイト)に時間内に応答が届きませんでした。");
}

// With FRAME unset nothing changes: a block's reply time is the next block's, as always,
// no request waits for a reply, and REPLYTIMEOUT is not even read.
TEST_F(ReplyPairingTest, WithoutFramingNothingChanges) {
    Open(std::string(), "1s");
    EXPECT_EQ(CountWith(BadFaultText("[RELAY] REPLYTIMEOUT=1s")), 0u);
    Ask("ping\r\n");
    reactor.SkipAhead(std::chrono::milliseconds(3600001));
    RunFor(50);
    EXPECT_EQ(CountWith(Utf8ToCp932("応答なし")), 0u);
    Answer("pong\r\n");
    EXPECT_GE(log.ReplyOf("pong\r\n"), 0);
    EXPECT_EQ(Device()->counters.unanswered, 0u);
}

// With framing on, a REPLYTIMEOUT it cannot use keeps channel 2 closed with its line.
TEST_F(ReplyPairingTest, ABadTimeoutWithFramingKeepsChannel2Closed) {
    port1 = reserved.emplace_back();
    port2 = reserved.emplace_back();
    window.SetMode(1, true);
    window.values.Port(1) = std::to_string(port1);
    window.SetMode(2, false);
    window.values.Port(2) = std::to_string(port2);
    window.values.Address(2) = "127.0.0.1";
    window.values.Of(2).frame = "<LF>";
    window.values.replyTimeout = "0";
    relay->ConnectAll();
    RunUntil(reactor, [&] { return !relay->Opening(); });
    EXPECT_EQ(window.failed, 2);
    EXPECT_EQ(CountWith(BadFaultText("[RELAY] REPLYTIMEOUT=0")), 1u);
}

// The side whose peers are clients asks; with both or neither, channel 1.
TEST(ReplyPairingSides, TheAnsweringChannel) {
    struct Case {
        bool server1, serial1, server2, serial2;
        int answering;
    };
    const Case cases[] = {
        {true, false, false, false, 2},   // clients → device
        {false, false, true, false, 1},   // device ← clients of channel 2
        {true, false, true, false, 2},    // both take clients
        {false, false, false, false, 2},  // neither does
        {false, true, true, false, 1},    // a serial device, clients on channel 2
        {true, false, false, true, 2},    // clients → a serial device
    };
    for (const Case& c : cases) {
        RunSettings run;
        run.Of(1).server = c.server1;
        run.Of(1).serial = c.serial1;
        run.Of(2).server = c.server2;
        run.Of(2).serial = c.serial2;
        EXPECT_EQ(ReplyPairingHook::AnsweringChannel(run), c.answering);
    }
}

}  // namespace
}  // namespace kavrel::test
