// FRAME= on a channel: its peers' reads cut into messages, each relayed and logged as a
// block of its own, with real clients on loopback.

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "RelayFixture.h"
#include "TempFolder.h"
#include "traffic/AnswerRules.h"

namespace kavrel::test {
namespace {

class FramingTest : public RelayTest {
  protected:
    // Both channels servers, channel 1 framed by `frame`, opened.
    void Open(const std::string& frame) {
        window.values.Of(1).frame = frame;
        port1 = ServerChannel(1);
        port2 = ServerChannel(2);
        relay->ConnectAll();
        Settle();
    }
    // The rest of the lines with `head` ("->受 1="), in order.
    std::vector<std::string> Rests(const std::string& head) const {
        std::vector<std::string> rests;
        for (const std::string& line : log.lines) {
            if (line.rfind(head, 0) == 0) rests.push_back(line.substr(line.find(')') + 1));
        }
        return rests;
    }
    std::size_t Count(const std::string& head) const { return Rests(head).size(); }
    int port1 = 0, port2 = 0;
};

// Each kind: split over reads, several in one read, bytes that make no message within the
// limit (passed on as they are with one *ER* line), and the idle gap.
TEST_F(FramingTest, EachFramingRelaysAndLogsMessagesNotReads) {
    const std::string big(70000, 'a');
    struct Case {
        const char* frame;
        std::vector<std::string> reads;
        int gapMs;  // a pause before the last read
        std::vector<std::string> messages;
        std::size_t errors;  // *ER* lines
    };
    const Case cases[] = {
        {"<CR><LF>", {"H", "I", "\r\n"}, 0, {"HI<CR><LF>"}, 0},
        {"<CR><LF>",
         {"one\r\ntwo\r\nthr", "ee\r\n"},
         0,
         {"one<CR><LF>", "two<CR><LF>", "three<CR><LF>"},
         0},
        {"<ETX>", {"ab\x03", "cd\x03"}, 0, {"ab<ETX>", "cd<ETX>"}, 0},
        {"LEN:4", {"ab", "cdefghij"}, 0, {"abcd", "efgh"}, 0},
        {"LEN:2", {"a", "bc", "d"}, 0, {"ab", "cd"}, 0},
        {"FIELD:1,1", {"x\x02", "ABy", "\x01Z"}, 0, {"x<STX>AB", "y<SOH>Z"}, 0},
        {"FIELD:0,2",
         {std::string("\x00\x03"
                      "abc"
                      "\x00\x01"
                      "d",
                      8)},
         0,
         {"<NUL><ETX>abc", "<NUL><SOH>d"},
         0},
        {"IDLE:500", {"AB", "CD", "EF"}, 1200, {"ABCD", "EF"}, 0},
        {"STXETX:BCC",
         {"\x02"
          "ab\x03"
          "X\x02"
          "c",
          "d\x03"
          "Y"},
         0,
         {"<STX>ab<ETX>X", "<STX>cd<ETX>Y"},
         0},
        {"STXETX",
         {"zz\x02"
          "a\x03"},
         0,
         {"zz", "<STX>a<ETX>"},
         1},
        {"MODBUSTCP",
         {std::string("\0\1\0\0\0\3\1\3\7\0\2\0", 12), std::string("\0\0\3\1\3\7", 6)},
         0,
         {"<NUL><SOH><NUL><NUL><NUL><ETX><SOH><ETX><07>",
          "<NUL><STX><NUL><NUL><NUL><ETX><SOH><ETX><07>"},
         0},
        {"<ETX>", {big, "\x03"}, 0, {}, 1},
        {"FIELD:0,4", {std::string("\x00\x10\x00\x00zz", 6)}, 0, {"<NUL><10><NUL><NUL>zz"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        relay->DisconnectAll();
        log.Clear();
        Open(c.frame);
        const int client = Join(1, port1);
        const int receiver = Join(2, port2);
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            if (i + 1 == c.reads.size() && c.gapMs > 0) RunFor(reactor, c.gapMs);
            SendReads(client, {c.reads[i]});
        }
        std::string expected;
        for (const std::string& read : c.reads) expected += read;
        if (c.frame == std::string("LEN:4")) expected.resize(expected.size() - 2);  // "ij" waits
        EXPECT_EQ(ReadUntil(receiver, expected.size()), expected);
        if (!c.messages.empty()) {
            Run([&] { return Count("送-> 2=") >= c.messages.size(); });
            EXPECT_EQ(Rests("->受 1="), c.messages);
            EXPECT_EQ(Rests("送-> 2="), c.messages);
        }
        EXPECT_EQ(Count("*ER* 1="), c.errors);
    }
}

// What waits for its end goes on when the peer closes; a read that is exactly one message
// has the lines it always had.
TEST_F(FramingTest, WhatWaitsGoesOnAtTheCloseAndAWholeMessageIsOneBlock) {
    Open("<LF>");
    int client = Join(1, port1);
    const int receiver = Join(2, port2);
    SendReads(client, {"whole\n", "part"});
    EXPECT_EQ(ReadUntil(receiver, 6), "whole\n");
    EXPECT_TRUE(ReadFor(receiver, 100).empty());
    close(client);
    fds.erase(std::find(fds.begin(), fds.end(), client));
    EXPECT_EQ(ReadUntil(receiver, 4), "part");
    EXPECT_EQ(Rests("->受 1="), (std::vector<std::string>{"whole<LF>", "part"}));
    EXPECT_EQ(Count("*ER* 1="), 0u);
}

// A FRAME= the relay cannot read, or a DECODE= it cannot use, keeps its channel closed, with
// its line.
TEST_F(FramingTest, AFramingOrDecoderThatCannotBeUsedKeepsTheChannelClosed) {
    struct Case {
        const char* frame;
        const char* decode;  // null: none
        const char* said;
    };
    const Case cases[] = {
        {"LEN:0", nullptr, "[TCPIP1] FRAME=LEN:0: 値が正しくありません。"},
        {"FIELD:1,3", nullptr, "[TCPIP1] FRAME=FIELD:1,3: 値が正しくありません。"},
        {"IDLE:x", nullptr, "[TCPIP1] FRAME=IDLE:x: 値が正しくありません。"},
        {"<NOSUCH>", nullptr, "[TCPIP1] FRAME=<NOSUCH>: 値が正しくありません。"},
        {"STXETX:CRC", nullptr, "[TCPIP1] FRAME=STXETX:CRC: 値が正しくありません。"},
        {"MODBUSTCP", "LUA", "[TCPIP1] DECODE=LUA: 値が正しくありません。"},
        {"<LF>", "MODBUS", "DECODE=MODBUSにはFRAME=MODBUSTCPかMODBUSRTUが必要です。"},
        {"", "MODBUS", "DECODE=MODBUSにはFRAME=MODBUSTCPかMODBUSRTUが必要です。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        relay->DisconnectAll();
        log.Clear();
        window.values.Of(1).frame = c.frame;
        if (c.decode != nullptr) {
            window.values.Of(1).decode = c.decode;
        } else {
            window.values.Of(1).decode.reset();
        }
        ServerChannel(1);
        ServerChannel(2);
        relay->ConnectAll();
        Settle();
        EXPECT_FALSE(Running());
        bool said = false;
        for (const std::string& line : log.lines) {
            said = said || (line.starts_with("*ER* 1=") && line.ends_with(c.said));
        }
        EXPECT_TRUE(said) << (log.lines.empty() ? "" : log.lines.back());
    }
}

// The rules take the channel's messages: one without FRAME= answers each, one whose FRAME=
// agrees works as before, one whose FRAME= differs is refused with a line.
TEST_F(FramingTest, TheRulesUseTheChannelsFraming) {
    TempFolder folder;
    struct Case {
        const char* ruleFrame;
        std::string answers;
        bool refused;
    };
    const Case cases[] = {
        {"", "OKOK", false}, {"FRAME=<LF>\n", "OKOK", false}, {"FRAME=LEN:3\n", "", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ruleFrame);
        relay->DisconnectAll();
        log.Clear();
        const std::string path = folder.File("Kavrel.rules");
        std::ofstream(path, std::ios::binary)
            << "[RULE1]\nCHANNEL=1\nMATCH=HIT\nANSWER=OK\nMODE=ANSWER\n"
            << c.ruleFrame << "ON=1\n";
        RulesFile file = ReadRulesFile(path);
        ASSERT_TRUE(file.Ok());
        relay->SetAnswerRules(std::move(file.rules));
        Open("<LF>");
        const int client = Join(1, port1);
        const int receiver = Join(2, port2);
        SendReads(client, {"HIT\nother\nHI", "T\n"});
        if (c.refused) {
            EXPECT_EQ(ReadUntil(receiver, 14), "HIT\nother\nHIT\n");
            EXPECT_TRUE(ReadFor(client, 100).empty());
        } else {
            EXPECT_EQ(ReadUntil(client, c.answers.size()), c.answers);
            EXPECT_EQ(ReadUntil(receiver, 6), "other\n");
        }
        EXPECT_TRUE(ReadFor(receiver, 50).empty());
        bool said = false;
        for (const std::string& line : log.lines) {
            said = said ||
                   line.find("[RULE1] FRAME=LEN:3 はチャネルのFRAMEと違う") != std::string::npos;
        }
        EXPECT_EQ(said, c.refused);
    }
}

// A request of three lines in one read is three messages, three writes to the device: each
// goes at once, not held back until the device acknowledges the first (which it delays, as
// it waits for the rest), or every request would wait some 40 ms. A hundred requests take
// far less than the four seconds that would make; the bound allows 30 ms each.
TEST_F(FramingTest, MessagesOfOneReadGoWithoutWaitingForAnAcknowledgement) {
    window.values.Of(2).frame = "<CR><LF>";
    Open("<CR><LF>");
    const int client = Join(1, port1);
    const int device = Join(2, port2);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(SendAll(client, "a\r\nb\r\nc\r\n"));
        ASSERT_EQ(ReadUntil(device, 9), "a\r\nb\r\nc\r\n");
        ASSERT_TRUE(SendAll(device, "ok\r\n"));
        ASSERT_EQ(ReadUntil(client, 4), "ok\r\n");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Faults on the receiver act on each message of a read, as on any block: each goes whole,
// in order, with its own Sent line, after the delay (the plain path's writes go together,
// the shaped path's as the shaper says).
TEST_F(FramingTest, FaultsOnTheReceiverActOnEachMessageOfARead) {
    Open("<CR><LF>");
    const int client = Join(1, port1);
    const int receiver = Join(2, port2);
    for (const char* slice : {"", "2"}) {
        SCOPED_TRACE(slice);
        log.Clear();
        LinkFaults faults;
        ASSERT_TRUE(SetFault(faults, "DELAY", "200"));
        if (*slice != 0) {
            ASSERT_TRUE(SetFault(faults, "SLICE", slice));
        }
        relay->SetFaults(2, faults);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(SendAll(client, "one\r\ntwo\r\nthree\r\n"));
        EXPECT_EQ(ReadUntil(receiver, 17), "one\r\ntwo\r\nthree\r\n");
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
        Run([&] { return Count("送-> 2=") >= 3; });
        EXPECT_EQ(Rests("送-> 2="),
                  (std::vector<std::string>{"one<CR><LF>", "two<CR><LF>", "three<CR><LF>"}));
        relay->SetFaults(2, LinkFaults{});
    }
}

}  // namespace
}  // namespace kavrel::test
