// Automatic answers through the relay, with real clients and no upstream.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/crc.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "RelayFixture.h"
#include "TempFolder.h"
#include "traffic/AnswerRules.h"

namespace kavrel::test {
namespace {

class AnswerTest : public RelayTest {
  protected:
    // The rules of `text`, on the relay.
    void Rules(const std::string& text) {
        const std::string path = folder.File("Kavrel.rules");
        std::ofstream(path, std::ios::binary) << text;
        RulesFile file = ReadRulesFile(path);
        ASSERT_TRUE(file.Ok()) << Cp932ToUtf8(file.error);
        relay->SetAnswerRules(std::move(file.rules));
    }
    // The rules of `text`, on the relay; both channels servers, opened.
    void Open(const std::string& text) {
        Rules(text);
        port1 = ServerChannel(1);
        port2 = ServerChannel(2);
        relay->ConnectAll();
        Settle();
    }
    // Everything `fd` gets until the relay's end of stream; "(no end)" after it when that
    // did not come within the bound.
    std::string ReadToClose(int fd, int ms = 10000) {
        std::string got;
        bool ended = false;
        Run(
            [&] {
                char buffer[65536];
                const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
                ended = n == 0;
                return ended;
            },
            ms);
        return ended ? got : got + "(no end)";
    }
    // The tags of the lines about the connection at the far side's port of `fd`, in order.
    std::vector<std::string> TagsOf(int fd) const {
        const std::string port = "(" + LocalPortText(fd);
        std::vector<std::string> tags;
        for (const std::string& line : log.lines) {
            const std::size_t at = line.find(port);
            if (at == std::string::npos) continue;
            const char after = line[at + port.size()];
            if (after == ')' || after == ' ') tags.push_back(line.substr(0, line.find(' ')));
        }
        return tags;
    }
    TempFolder folder;
    int port1 = 0, port2 = 0;
};

// redis-cli's PING, answered while nothing is on the other side.
TEST_F(AnswerTest, RedisCliGetsPongFromARuleWithNoUpstream) {
    Open(
        "[RULE1]\nCHANNEL=1\nMATCH=PING<CR><LF>\nANSWER=+PONG<CR><LF>\nMODE=ANSWER\n"
        "WHEN=ABSENT\nON=1\n");
    std::string output;
    bool done = false;
    std::thread client([&] {
        const std::string command =
            "timeout 10 redis-cli -h 127.0.0.1 -p " + std::to_string(port1) + " PING 2>&1";
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[256];
            while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
            pclose(pipe);
        }
        done = true;
    });
    Run([&] { return done; }, 15000);
    client.join();
    EXPECT_EQ(output, "PONG\n");
    EXPECT_EQ(relay->RuleHits().at(0), 1u);
    const auto answered =
        std::find_if(log.lines.begin(), log.lines.end(), [](const std::string& line) {
            return line.rfind("応答 1=", 0) == 0 &&
                   line.find("[RULE1]+PONG<CR><LF>") != std::string::npos;
        });
    EXPECT_NE(answered, log.lines.end());
    // The message answered in the peer's place has its Received line all the same.
    const auto received =
        std::find_if(log.lines.begin(), log.lines.end(), [](const std::string& line) {
            return line.rfind("->受 1=", 0) == 0 && line.find("PING<CR><LF>") != std::string::npos;
        });
    EXPECT_NE(received, log.lines.end());
}

// A Modbus/TCP read of holding registers (transaction 0x1234, unit 1, 2 registers from 0)
// answered by a rule that echoes the transaction id, framed by the MBAP length field.
TEST_F(AnswerTest, AModbusReadIsAnsweredWithItsTransactionId) {
    Open(
        "[RULE1]\nCHANNEL=1\nREGEX=(?s)^(..)\\x00\\x00\\x00\\x06\\x01\\x03\n"
        "ANSWER=$1<00><00><00><07><01><03><04><00><2a><01><00>\nMODE=ANSWER\nFRAME=FIELD:4,2\n"
        "DELAY=20\nON=1\n");
    const int client = Join(1, port1);
    const std::string request("\x12\x34\x00\x00\x00\x06\x01\x03\x00\x00\x00\x02", 12);
    SendReads(client, {request.substr(0, 3), request.substr(3, 5), request.substr(8)});
    const std::string answer("\x12\x34\x00\x00\x00\x07\x01\x03\x04\x00\x2a\x01\x00", 13);
    EXPECT_EQ(ReadUntil(client, answer.size()), answer);
    // Another transaction, and another id echoed.
    std::string second = request;
    second[1] = '\x35';
    SendReads(client, {second});
    std::string expected = answer;
    expected[1] = '\x35';
    EXPECT_EQ(ReadUntil(client, answer.size()), expected);
}

// Each framing: the matched message is answered and not relayed, the other is relayed as
// its own block; a message in three reads, and two messages in one read.
TEST_F(AnswerTest, EachFramingMatchesMessagesNotReads) {
    struct Case {
        const char* frame;
        std::vector<std::string> reads;
        int gapMs;            // a pause between the reads (the idle gap's messages)
        std::size_t answers;  // "OK" each
        std::string relayed;  // what channel 2's connection gets
    };
    const Case cases[] = {
        {"<CR><LF>", {"H", "I", "T\r\n"}, 0, 1, ""},
        {"<CR><LF>", {"HIT\r\nother\r\n"}, 0, 1, "other\r\n"},
        {"LEN:4", {"H", "I", "T!"}, 0, 1, ""},
        {"LEN:4", {"HIT!abcd"}, 0, 1, "abcd"},
        {"FIELD:1,1", {"x", "\x03H", "IT"}, 0, 1, ""},
        {"FIELD:1,1", {"x\x03HITz\x01y"}, 0, 1, "z\x01y"},
        {"IDLE:300", {"H", "I", "T"}, 0, 1, ""},
        {"IDLE:100", {"HIT", "other"}, 600, 1, "other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        relay->DisconnectAll();
        Open(std::string("[RULE1]\nCHANNEL=1\nMATCH=HIT\nANSWER=OK\nMODE=ANSWER\nFRAME=") +
             c.frame + "\nON=1\n");
        const int client = Join(1, port1);
        const int receiver = Join(2, port2);
        for (const std::string& read : c.reads) {
            SendReads(client, {read});
            if (c.gapMs > 0) RunFor(reactor, c.gapMs);
        }
        std::string answers;
        for (std::size_t i = 0; i < c.answers; ++i) answers += "OK";
        EXPECT_EQ(ReadUntil(client, answers.size()), answers);
        if (!c.relayed.empty()) {
            EXPECT_EQ(ReadUntil(receiver, c.relayed.size()), c.relayed);
        }
        EXPECT_TRUE(ReadFor(receiver, 50).empty());
    }
}

// Without framing a block is the message; a MODE=RELAY rule answers and relays as well, and
// with no rule on the block's lines are exactly as they always were.
TEST_F(AnswerTest, ARelayedRuleAnswersAndRelaysAndOffRulesChangeNothing) {
    Open("[RULE1]\nCHANNEL=1\nMATCH=ask\nANSWER=reply $#\nON=1\n");
    const int client = Join(1, port1);
    const int receiver = Join(2, port2);
    SendReads(client, {"ask"});
    EXPECT_EQ(ReadUntil(client, 7), "reply 1");
    EXPECT_EQ(ReadUntil(receiver, 3), "ask");

    relay->SetRuleOn(0, false);
    log.Clear();
    SendReads(client, {"ask"});
    EXPECT_EQ(ReadUntil(receiver, 3), "ask");
    EXPECT_TRUE(ReadFor(client, 100).empty());
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             Line("->受", 1, "127.0.0.1", LocalPortText(client), "ask"),
                             Line("送->", 2, "127.0.0.1", LocalPortText(receiver), "ask")}));
}

// An answer longer than a typed block goes whole, in pieces of one block each, each with its
// 応答 and 送-> lines: a literal of 200 KiB, and $0 three times over a 64 KiB message with a
// check over all of it; straight out, and on a link with a DELAY fault, where each piece
// waits in the output queue and the next goes only once it is out.
TEST_F(AnswerTest, AnAnswerLongerThanABlockGoesWhole) {
    const std::string literal(200 * 1024, 'a');
    std::string message = "BIG";
    for (std::size_t i = message.size(); i < 65536; ++i) {
        message.push_back(static_cast<char>(i % 251));
    }
    std::string tripled = message + message + message;
    boost::crc_32_type crc;
    crc.process_bytes(tripled.data(), tripled.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        tripled.push_back(static_cast<char>(crc.checksum() >> shift & 0xff));
    }
    tripled += "\r\n";
    struct Case {
        std::string rule;
        std::string request;
        std::string answer;
        int delayMs;  // the DELAY fault toward channel 1's peers; 0: none
    };
    const Case cases[] = {
        {"MATCH=GO\nANSWER=" + literal + "\n", "GO", literal, 0},
        {"MATCH=GO\nANSWER=" + literal + "\n", "GO", literal, 20},
        {"REGEX=(?s)^BIG.*\nANSWER=$0$0$0\nFRAME=LEN:65536\nCHECK=CRC32\nENDING=CRLF\n", message,
         tripled, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule.substr(0, 40) + " DELAY=" + std::to_string(c.delayMs));
        relay->DisconnectAll();
        log.Clear();
        Open("[RULE1]\nCHANNEL=1\nMODE=ANSWER\nON=1\n" + c.rule);
        if (c.delayMs > 0) {
            LinkFaults faults;
            faults.delay = c.delayMs;
            relay->SetFaults(1, faults);
        }
        const ChannelCounters before = relay->ChannelTotals(1);
        const int client = Join(1, port1);
        SendReads(client, {c.request});
        const std::string got = ReadUntil(client, c.answer.size());
        EXPECT_EQ(got.size(), c.answer.size());
        EXPECT_TRUE(got == c.answer);
        EXPECT_TRUE(ReadFor(client, 50).empty());
        EXPECT_EQ(TagsOf(client),
                  (std::vector<std::string>{"接続", "->受", "応答", "送->", "応答", "送->"}));
        for (const std::string& line : log.lines) {
            if (line.starts_with("応答")) {
                EXPECT_NE(line.find("[RULE1]"), std::string::npos);
            }
        }
        EXPECT_EQ(relay->RuleHits().at(0), 1u);
        const ChannelCounters totals = relay->ChannelTotals(1);
        EXPECT_EQ(totals.bytesSent - before.bytesSent, c.answer.size());
        EXPECT_EQ(totals.blocksSent - before.blocksSent, 2u);
        EXPECT_EQ(totals.sendErrors - before.sendErrors, 0u);
    }
}

// A client that sends its request and then shuts its sending side down (nc -N) gets the
// answer, then the close: unframed, framed and delayed, a message that only its end of
// stream ends (an idle gap's), and an answer still held in the output queue by a DELAY
// fault. Its lines keep their order: the message, the answer, 切断.
TEST_F(AnswerTest, ARequestFollowedByItsEndOfStreamIsAnsweredBeforeTheClose) {
    struct Case {
        const char* rule;
        const char* request;
        int delayMs;  // the DELAY fault toward channel 1's peers; 0: none
    };
    const Case cases[] = {
        {"MATCH=PING<CR><LF>\nMODE=ANSWER\n", "PING\r\n", 0},
        {"MATCH=PING\nMODE=RELAY\n", "PING\r\n", 0},
        {"MATCH=PING\nFRAME=<CR><LF>\nMODE=ANSWER\nDELAY=300\n", "PING\r\n", 0},
        {"MATCH=PING\nFRAME=IDLE:10000\nMODE=ANSWER\n", "PING", 0},
        {"MATCH=PING\nMODE=ANSWER\n", "PING\r\n", 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " DELAY=" + std::to_string(c.delayMs));
        relay->DisconnectAll();
        log.Clear();
        Open(std::string("[RULE1]\nCHANNEL=1\nANSWER=+PONG<CR><LF>\nON=1\n") + c.rule);
        if (c.delayMs > 0) {
            LinkFaults faults;
            faults.delay = c.delayMs;
            relay->SetFaults(1, faults);
        }
        const int client = Join(1, port1);
        SendReads(client, {c.request});
        ASSERT_EQ(shutdown(client, SHUT_WR), 0);
        EXPECT_EQ(ReadToClose(client), "+PONG\r\n");
        EXPECT_EQ(TagsOf(client),
                  (std::vector<std::string>{"接続", "->受", "応答", "送->", "切断"}));
        EXPECT_EQ(relay->RuleHits().at(0), 1u);
        EXPECT_TRUE(Run([&] { return relay->ConnectionsHeld(1) == 0; }));
    }
}

// In pair mode the pair ends once both sides have finished; an answer due to the client,
// here after a delay that outlasts the upstream's close, still goes first.
TEST_F(AnswerTest, APairThatEndsWaitsForTheAnswerToItsClient) {
    Rules(
        "[RULE1]\nCHANNEL=1\nMATCH=PING\nANSWER=+PONG<CR><LF>\nMODE=ANSWER\nDELAY=300\n"
        "ON=1\n");
    port1 = ServerChannel(1);
    int upstreamPort = 0;
    const int listener = ClientChannelOfListener(2, &upstreamPort);
    window.values.pairMode = 1;
    relay->ConnectAll();
    Settle();
    const int client = Join(1, port1);
    const int upstream = AcceptUpstream(listener);
    ASSERT_GE(upstream, 0);
    // The accepted end reads once its upstream end has connected.
    ASSERT_TRUE(Run([&] {
        const Connection* end = relay->ConnectionIn(1, 0);
        return end != nullptr && end->Transport().Reading();
    }));
    SendReads(client, {"PING\r\n"});
    ASSERT_EQ(shutdown(client, SHUT_WR), 0);
    // The client's end reaches the upstream, which then ends too.
    EXPECT_EQ(ReadToClose(upstream), "");
    ASSERT_EQ(shutdown(upstream, SHUT_WR), 0);
    EXPECT_EQ(ReadToClose(client), "+PONG\r\n");
    EXPECT_EQ(TagsOf(client), (std::vector<std::string>{"接続", "->受", "応答", "送->", "切断"}));
    EXPECT_TRUE(Run([&] { return relay->ConnectionsHeld(1) == 0; }));
    EXPECT_EQ(relay->ConnectionsHeld(2), 0);
}

// An answer that cannot go says why and counts as a send error: one its captures leave
// empty (not counted as answered), and one whose connection is reset before its delay ran
// out.
TEST_F(AnswerTest, AnAnswerThatCannotGoSaysSo) {
    struct Case {
        const char* rule;
        const char* request;
        bool reset;
        const char* why;
        std::uint64_t answered;
    };
    const Case cases[] = {
        {"REGEX=^a(b?)\nANSWER=$1\n", "a", false, "[RULE1] 送るバイトがありません。", 0},
        {"MATCH=PING\nANSWER=PONG\nDELAY=2000\n", "PING", true, "[RULE1] 送信出来ませんでした。",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        relay->DisconnectAll();
        log.Clear();
        Open(std::string("[RULE1]\nCHANNEL=1\nMODE=ANSWER\nON=1\n") + c.rule);
        const ChannelCounters before = relay->ChannelTotals(1);
        const int client = Join(1, port1);
        const std::string port = LocalPortText(client);
        SendReads(client, {c.request});
        if (c.reset) {
            fds.erase(std::find(fds.begin(), fds.end(), client));
            ResetAndClose(client);
            ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(1) == 0; }));
        }
        const auto line = std::find(log.lines.begin(), log.lines.end(),
                                    Line("*ER*", 1, "127.0.0.1", port, c.why));
        ASSERT_NE(line, log.lines.end());
        if (c.reset) {
            EXPECT_TRUE(line + 1 != log.lines.end() && line[1].starts_with("切断"));
        }
        EXPECT_EQ(relay->RuleHits().at(0), c.answered);
        EXPECT_EQ(relay->ChannelTotals(1).sendErrors - before.sendErrors, 1u);
        EXPECT_EQ(relay->ChannelTotals(1).bytesSent - before.bytesSent, 0u);
    }
}

// The line a reader expects: `$` before the CR LF that ends a framed message.
TEST_F(AnswerTest, DollarMatchesBeforeTheCrLfThatEndsAFramedMessage) {
    Open(
        "[RULE1]\nCHANNEL=1\nREGEX=^HELLO (\\w+)$\nANSWER=hi $1<CR><LF>\nMODE=ANSWER\n"
        "FRAME=<CR><LF>\nON=1\n");
    const int client = Join(1, port1);
    const int receiver = Join(2, port2);
    SendReads(client, {"HELLO world\r\nHELLO there!\r\n"});
    EXPECT_EQ(ReadUntil(client, 10), "hi world\r\n");
    EXPECT_EQ(ReadUntil(receiver, 14), "HELLO there!\r\n");
    EXPECT_TRUE(ReadFor(receiver, 50).empty());
}

// Pair mode with an echoing upstream: a peer floods a rule whose expression backtracks
// without end (each match reaches its bound) beside another pair that measures its round
// trips; the loop must stay free for it.
class RuleBoundTest : public RelayTest {
  protected:
    void SetUp() override {
        RelayTest::SetUp();
        const std::string path = folder.File("Kavrel.rules");
        std::ofstream(path, std::ios::binary)
            << "[RULE1]\nCHANNEL=1\nREGEX=(a+)+$\nANSWER=never\nFRAME=<LF>\nON=1\n";
        RulesFile file = ReadRulesFile(path);
        ASSERT_TRUE(file.Ok()) << Cp932ToUtf8(file.error);
        relay->SetAnswerRules(std::move(file.rules));
        port = ServerChannel(1);
        int upstreamPort = 0;
        const int listener = ClientChannelOfListener(2, &upstreamPort);
        window.values.pairMode = 1;
        relay->ConnectAll();
        Settle();
        // Two pairs' upstream ends, each echoing until its end of stream (every wait bounded).
        echo = std::thread([this, listener] {
            std::vector<std::thread> ends;
            for (int i = 0; i < 2; ++i) {
                const int fd = AcceptWithin(listener, 10000);
                if (fd < 0) break;
                ends.emplace_back([fd] {
                    char buffer[65536];
                    for (;;) {
                        pollfd ready{fd, POLLIN, 0};
                        if (poll(&ready, 1, 10000) <= 0) break;
                        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                        if (n <= 0 ||
                            !SendAll(fd, std::string(buffer, static_cast<std::size_t>(n)))) {
                            break;
                        }
                    }
                    close(fd);
                });
            }
            for (std::thread& end : ends) end.join();
            echoed = true;
        });
    }
    void TearDown() override {
        for (int fd : fds) shutdown(fd, SHUT_RDWR);
        if (echo.joinable()) {
            RunUntil(
                reactor, [] { return false; }, 200);
            echo.join();
        }
        RelayTest::TearDown();
    }
    std::size_t LinesWith(const std::string& text) const {
        return static_cast<std::size_t>(std::count_if(
            log.lines.begin(), log.lines.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    TempFolder folder;
    int port = 0;
    std::thread echo;
    std::atomic<bool> echoed{false};
};

TEST_F(RuleBoundTest, ACostlyExpressionNeverStallsAnotherPairAndIsSwitchedOffWhenItKeepsFailing) {
    const std::string costly = std::string(40, 'a') + "b\n";  // (a+)+$ backtracks 2^40 ways
    const int flooder = ConnectTo(port);
    const int pinger = ConnectTo(port);
    fds.push_back(flooder);
    fds.push_back(pinger);

    // The pinger's round trips while the flooder sends a costly message and an ordinary one
    // every 20 ms each: the ordinary ones end within the bound, so the rule stays on.
    std::atomic<bool> flooding{true}, done{false};
    std::vector<double> trips;
    double floodSeconds = 0;
    std::thread flood([&] {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
            if (!SendAll(flooder, costly)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!SendAll(flooder, "ok\n")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        floodSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        flooding = false;
    });
    std::thread ping([&] {
        auto trip = [&](int i) {
            const std::string message = "ping " + std::to_string(i) + "\n";
            const auto sent = std::chrono::steady_clock::now();
            if (!SendAll(pinger, message)) return -1.0;
            std::string got;
            char buffer[256];
            while (got.size() < message.size()) {
                pollfd ready{pinger, POLLIN, 0};
                if (poll(&ready, 1, 2000) <= 0) return -1.0;
                const ssize_t n = recv(pinger, buffer, message.size() - got.size(), 0);
                if (n <= 0) return -1.0;
                got.append(buffer, static_cast<std::size_t>(n));
            }
            if (got != message) return -1.0;
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             sent)
                .count();
        };
        // The first waits for its pair's upstream end to be connected; one that does not
        // come back within its bound counts as that long, and ends the pings.
        if (trip(0) >= 0) {
            for (int i = 1; flooding; ++i) {
                const double ms = trip(i);
                trips.push_back(ms < 0 ? 2000.0 : ms);
                if (ms < 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        done = true;
    });
    Run([&] { return done && !flooding; }, 20000);
    flood.join();
    ping.join();

    ASSERT_FALSE(trips.empty());
    // Without the bound each costly message held the loop for about 110 ms, and the round
    // trips took hundreds of milliseconds.
    std::vector<double> sorted = trips;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LT(sorted.back(), 20.0) << "median " << sorted[sorted.size() / 2] << " ms";
    EXPECT_GE(trips.size(), 50u);
    // Some 60 costly messages over 2.5 s, said at most once a second.
    const std::string bound = Cp932ToUtf8(RuleBoundedText(1));
    EXPECT_EQ(bound, "[RULE1] 正規表現の照合が上限に達したため、一致しないものとしました。");
    const std::size_t bounded = LinesWith(bound);
    EXPECT_GE(bounded, 2u);
    EXPECT_LE(bounded, static_cast<std::size_t>(floodSeconds) + 1);
    const auto said = std::find_if(
        log.lines.begin(), log.lines.end(),
        [&](const std::string& line) { return line.find(bound) != std::string::npos; });
    ASSERT_NE(said, log.lines.end());
    EXPECT_EQ(*said, Line("*ER*", 1, "127.0.0.1", LocalPortText(flooder), bound));
    EXPECT_TRUE(relay->AnswerRules().at(0).on);
    const std::string off = Cp932ToUtf8(RuleSwitchedOffText(1, Relay::kBoundedInARowOff));
    EXPECT_EQ(off, "[RULE1] 10件続けて正規表現の照合が上限に達したため、規則をオフにしました。");
    EXPECT_EQ(LinesWith(off), 0u);

    // The costly messages in a row, all in one read: the rule goes off at the tenth, with
    // one line, and matches nothing more; the messages go on to the upstream end as before.
    std::string inARow = "ok\n";
    for (int i = 0; i < Relay::kBoundedInARowOff + 3; ++i) inARow += costly;
    ASSERT_TRUE(SendAll(flooder, inARow));
    std::string back;
    EXPECT_TRUE(Run([&] {
        back += ReadFor(flooder, 0);
        return back.find(inARow.substr(3)) != std::string::npos;
    })) << "relayed and echoed";
    EXPECT_FALSE(relay->AnswerRules().at(0).on);
    EXPECT_EQ(LinesWith(off), 1u);
    const auto last = std::find_if(
        log.lines.rbegin(), log.lines.rend(),
        [](const std::string& line) { return line.find("[RULE1]") != std::string::npos; });
    ASSERT_NE(last, log.lines.rend());
    EXPECT_EQ(*last, Line("*ER*", 1, "127.0.0.1", LocalPortText(flooder), off))
        << "nothing said of the rule after it went off";
}

}  // namespace
}  // namespace kavrel::test
