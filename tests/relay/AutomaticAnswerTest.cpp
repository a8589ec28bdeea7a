// Automatic answers through the relay, with real clients and no upstream.

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "RelayFixture.h"
#include "TempFolder.h"
#include "log/AnswerRules.h"

namespace kavrel::test {
namespace {

class AnswerTest : public RelayTest {
  protected:
    // The rules of `text`, on the relay; both channels servers, opened.
    void Open(const std::string& text) {
        const std::string path = folder.File("Kavrel.rules");
        std::ofstream(path, std::ios::binary) << text;
        RulesFile file = ReadRulesFile(path);
        ASSERT_TRUE(file.Ok()) << Cp932ToUtf8(file.error);
        relay->SetAnswerRules(std::move(file.rules));
        port1 = ServerChannel(1);
        port2 = ServerChannel(2);
        relay->ConnectAll();
        Settle();
    }
    // Sends each piece as a read of its own: the next goes once the relay has read it.
    void SendReads(int fd, const std::vector<std::string>& reads) {
        for (const std::string& read : reads) {
            const std::uint64_t before = relay->ChannelTotals(1).bytesReceived;
            ASSERT_TRUE(SendAll(fd, read));
            ASSERT_TRUE(
                Run([&] { return relay->ChannelTotals(1).bytesReceived == before + read.size(); }));
        }
    }
    std::string ReadUntil(int fd, std::size_t size) {
        std::string got;
        Run([&] {
            got += ReadFor(fd, 1);
            return got.size() >= size;
        });
        return got;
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

}  // namespace
}  // namespace kavrel::test
