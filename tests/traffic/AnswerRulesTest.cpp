// The automatic answers' rules file and the framing of messages, without a relay.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "platform/Cp932.h"
#include "traffic/AnswerRules.h"
#include "traffic/MessageFraming.h"

namespace kavrel {
namespace {

std::string WriteRules(const test::TempFolder& folder, const std::string& text) {
    const std::string path = folder.File("Kavrel.rules");
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string Text(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(AnswerRules, TheRulesFileLiesBesideTheSettingsFile) {
    EXPECT_EQ(RulesPathFor("/home/u/.config/Kavrel/Kavrel2.ini"),
              "/home/u/.config/Kavrel/Kavrel2.rules");
}

TEST(AnswerRules, NoFileIsNoRulesAndNoError) {
    const test::TempFolder folder;
    const RulesFile file = ReadRulesFile(folder.File("Kavrel.rules"));
    EXPECT_TRUE(file.Ok());
    EXPECT_TRUE(file.rules.empty());
}

// A file with one unreadable rule gives no rules at all, and a reason that names the rule.
TEST(AnswerRules, AnUnreadableRuleKeepsEveryRuleOff) {
    const std::string good = "[RULE1]\nCHANNEL=1\nMATCH=A\nANSWER=B\nON=1\n";
    struct Case {
        const char* rule2;
        const char* reason;  // the start of the error (UTF-8)
    };
    const Case cases[] = {
        {"CHANNEL=1\nREGEX=^(ab\nANSWER=x\n",
         "[RULE2] REGEX: 4バイト目の後: missing closing parenthesis"},
        {"CHANNEL=1\nMATCH=<STQ>\nANSWER=x\n", "[RULE2] MATCH: 1文字目「<STQ>」"},
        {"CHANNEL=1\nMATCH=a\nANSWER=<XYZ>\n", "[RULE2] ANSWER: 1文字目「<XYZ>」"},
        {"CHANNEL=1\nMATCH=a\nANSWER=x\nDELAY=10ms\n", "[RULE2] DELAY: "},
        {"CHANNEL=3\nMATCH=a\nANSWER=x\n", "[RULE2] CHANNEL: "},
        {"CHANNEL=1\nANSWER=x\n", "[RULE2] MATCH: "},
        {"CHANNEL=1\nMATCH=a\nANSWER=x\nMODE=DROP\n", "[RULE2] MODE: "},
        {"CHANNEL=1\nMATCH=a\nANSWER=x\nCHECK=CRC99\n", "[RULE2] CHECK: "},
        {"CHANNEL=1\nMATCH=a\nANSWER=x\nFRAME=LEN:0\n", "[RULE2] FRAME: "},
        {"CHANNEL=1\nMATCH=a\nANSWER=x\nFRAME=<ETX>\n", "[RULE2] FRAME: 同じチャネルの[RULE1]"},
        {"CHANNEL=1\nMATCH=a\nANSWER=$x\n", "[RULE2] ANSWER: "},
    };
    const test::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule2);
        const RulesFile file =
            ReadRulesFile(WriteRules(folder, good + "[RULE2]\n" + c.rule2 + "[RULE3]\n" +
                                                 "CHANNEL=2\nMATCH=C\nANSWER=D\nON=1\n"));
        EXPECT_FALSE(file.Ok());
        EXPECT_TRUE(file.rules.empty());
        EXPECT_EQ(Cp932ToUtf8(file.error).rfind(c.reason, 0), 0u) << Cp932ToUtf8(file.error);
    }
}

TEST(AnswerRules, RulesAreReadInTheirNumbersOrderWithTheirSwitches) {
    const test::TempFolder folder;
    const RulesFile file = ReadRulesFile(WriteRules(
        folder,
        "[RULE10]\nCHANNEL=2\nREGEX=x\nANSWER=y\nMODE=ANSWER\nWHEN=ABSENT\nDELAY=250\nON=1\n"
        "[RULE2]\nCHANNEL=1\nMATCH=PING<CR><LF>\nANSWER=+PONG<CR><LF>\n"));
    ASSERT_TRUE(file.Ok()) << Cp932ToUtf8(file.error);
    ASSERT_EQ(file.rules.size(), 2u);
    EXPECT_EQ(file.rules[0].number, 2);
    EXPECT_FALSE(file.rules[0].on);
    EXPECT_EQ(Text(file.rules[0].match), "PING\r\n");
    EXPECT_EQ(file.rules[1].number, 10);
    EXPECT_EQ(file.rules[1].delayMs, 250);
    EXPECT_EQ(file.rules[1].mode, AnswerRule::Mode::Answer);
    EXPECT_EQ(file.rules[1].when, AnswerRule::When::Absent);
}

// Captures of any byte (no UTF mode), the counter, and a CRC-16/MODBUS check whose value is
// the well-known one of the request 01 03 00 00 00 01 (84 0A, low byte first).
TEST(AnswerRules, AnAnswerTakesCapturesTheCounterAndItsCheck) {
    const test::TempFolder folder;
    const RulesFile file = ReadRulesFile(
        WriteRules(folder,
                   "[RULE1]\nCHANNEL=1\nREGEX=^(.)\\x03\nANSWER=$1<03><00><00><00><01>\n"
                   "CHECK=CRC16MODBUS\nON=1\n"
                   "[RULE2]\nCHANNEL=1\nREGEX=(?s)^#(..)\nANSWER=$$$1=$#\nENDING=CRLF\nON=1\n"));
    ASSERT_TRUE(file.Ok()) << Cp932ToUtf8(file.error);
    const unsigned char request[] = {0x01, 0x03, 0xff};
    MatchScratch scratch;
    const auto hit = FindRule(file.rules, 1, false, request, sizeof request, scratch);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->rule, 0u);
    const NotationBytes answer = ComposeAnswer(file.rules[0], *hit, 1);
    ASSERT_TRUE(answer.Ok());
    EXPECT_EQ(answer.bytes,
              (std::vector<unsigned char>{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));

    const unsigned char hash[] = {'#', 0x0a, 0xfe};
    const auto second = FindRule(file.rules, 1, false, hash, sizeof hash, scratch);
    ASSERT_TRUE(second);
    EXPECT_EQ(Text(ComposeAnswer(file.rules[1], *second, 7).bytes), "$\n\xfe=7\r\n");
    // Another channel, or a rule that only stands in for an absent peer, does not answer.
    EXPECT_FALSE(FindRule(file.rules, 2, false, request, sizeof request, scratch));
}

// One rule of expression `regex`, on, read as the file would give it.
AnswerRule RegexRule(const test::TempFolder& folder, const std::string& regex) {
    const RulesFile file = ReadRulesFile(
        WriteRules(folder, "[RULE1]\nCHANNEL=1\nREGEX=" + regex + "\nANSWER=x\nON=1\n"));
    EXPECT_TRUE(file.Ok()) << Cp932ToUtf8(file.error);
    return file.rules.empty() ? AnswerRule{} : file.rules[0];
}

// CR, LF and CR LF end a line: `$` matches before the line end a message keeps (FRAME=<CR><LF>
// cuts after it), as one reading the line expects, and only there, not before a CR LF in
// the middle; `.` takes neither.
TEST(AnswerRules, DollarMatchesBeforeTheLineEndThatEndsAMessage) {
    struct Case {
        const char* regex;
        std::string message;
        const char* capture;  // $1 (or $0 with no group); null: no match
    };
    const Case cases[] = {
        {R"(^HELLO (\w+)$)", "HELLO world\r\n", "world"},
        {R"(^HELLO (\w+)$)", "HELLO world\n", "world"},
        {R"(^HELLO (\w+)$)", "HELLO world\r", "world"},
        {R"(^HELLO (\w+)$)", "HELLO world", "world"},
        {R"(^HELLO (\w+)$)", "HELLO world\r\n\r\n", nullptr},
        {R"(^HELLO (\w+)$)", "HELLO world!\r\n", nullptr},
        {R"(^(.*)$)", "ab\r\n", "ab"},
        {R"(^(\w+)\z)", "ab\r\n", nullptr},
        {R"(^(\w+)\r\n\z)", "ab\r\n", "ab"},
        // A CR LF in the middle (FRAME=<ETX>, LEN: or none) ends no message.
        {R"(^A$)", "A\r\nB\r\n", nullptr},
        {R"(B$)", "A\r\nB\r\n", "B"},
        {R"((?m)^(A)$)", "A\r\nB\r\n", "A"},
        {R"(^A.B)", "A\r\nB", nullptr},
        {R"((?s)^A(..)B)", "A\r\nB", "\r\n"},
    };
    const test::TempFolder folder;
    MatchScratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.regex) + " on " + c.message);
        const AnswerRule rule = RegexRule(folder, c.regex);
        MatchEnd end = MatchEnd::Bounded;
        const auto hit =
            MatchRule(rule, 0, reinterpret_cast<const unsigned char*>(c.message.data()),
                      c.message.size(), scratch, &end);
        if (c.capture == nullptr) {
            EXPECT_FALSE(hit);
            EXPECT_EQ(end, MatchEnd::Miss);
            continue;
        }
        ASSERT_TRUE(hit);
        EXPECT_EQ(end, MatchEnd::Hit);
        EXPECT_EQ(Text(hit->captures.back()), c.capture);
    }
}

// An expression that backtracks without end reaches the bound and is no match, whatever the
// message's size; one a protocol needs ends within it over the largest message framing
// keeps (64 KiB), found or not.
TEST(AnswerRules, AMatchThatCannotEndWithinItsBoundIsNoMatch) {
    struct Case {
        const char* regex;
        std::string message;
        MatchEnd end;
    };
    const std::string run = std::string(40, 'a') + "b";
    const std::string longRun = std::string(kLongestMessage - 1, 'a') + "b";
    std::string hellos;
    while (hellos.size() + 20 < kLongestMessage) hellos += "HELLO ";
    const Case cases[] = {
        {"(a+)+$", run, MatchEnd::Bounded},
        {"(a|aa)+$", run, MatchEnd::Bounded},
        {"(a*)*$", run, MatchEnd::Bounded},
        {R"(^(\w+\s?)+$)", std::string(30, 'a') + " " + std::string(20, 'a') + "!",
         MatchEnd::Bounded},
        {"(a|aa)+$", longRun, MatchEnd::Bounded},
        {"(a+)+$", std::string(40, 'a'), MatchEnd::Hit},
        {R"(HELLO (\w+)$)", hellos + "HELLO world\r\n", MatchEnd::Hit},
        {R"(HELLO (\w+)$)", hellos + "HELLO world!\r\n", MatchEnd::Miss},
        {R"((?s)^(..)\x00\x00\x00\x06)", longRun, MatchEnd::Miss},
        {R"((?s).*END)", longRun, MatchEnd::Miss},
        {"[0-9]+;", longRun, MatchEnd::Miss},
    };
    const test::TempFolder folder;
    MatchScratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.regex) + " on " + std::to_string(c.message.size()) + " bytes");
        const AnswerRule rule = RegexRule(folder, c.regex);
        MatchEnd end = MatchEnd::Miss;
        const auto hit =
            MatchRule(rule, 0, reinterpret_cast<const unsigned char*>(c.message.data()),
                      c.message.size(), scratch, &end);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(hit.has_value(), c.end == MatchEnd::Hit);
    }
    // The rules after one that reached its bound are tried, and each end is heard.
    const RulesFile file =
        ReadRulesFile(WriteRules(folder,
                                 "[RULE1]\nCHANNEL=1\nREGEX=(a+)+$\nANSWER=x\nON=1\n"
                                 "[RULE2]\nCHANNEL=1\nMATCH=b\nANSWER=y\nON=1\n"));
    ASSERT_TRUE(file.Ok()) << Cp932ToUtf8(file.error);
    std::vector<std::pair<std::size_t, MatchEnd>> ends;
    const auto hit = FindRule(
        file.rules, 1, false, reinterpret_cast<const unsigned char*>(run.data()), run.size(),
        scratch, [&](std::size_t rule, MatchEnd end) { ends.emplace_back(rule, end); });
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->rule, 1u);
    EXPECT_EQ(ends, (std::vector<std::pair<std::size_t, MatchEnd>>{{0, MatchEnd::Bounded},
                                                                   {1, MatchEnd::Hit}}));
}

// What the file holds that no rule reads is named with its line, as the settings file's
// warnings are; a rule with a key no rule has stays off (MODEE=ANSWER must not leave a
// rule that relays what was meant to be held back), and the other rules are read as ever.
TEST(AnswerRules, WhatTheFileHoldsThatIsNotReadIsNamedWithItsLine) {
    const std::string other = "[RULE7]\nCHANNEL=2\nMATCH=x\nANSWER=y\nON=1\n";
    struct Case {
        std::string text;                   // before `other`
        std::vector<std::string> warnings;  // "line: text"
        bool rule1;                         // [RULE1] is read (and then off)
    };
    const std::string rest = "CHANNEL=1\nMATCH=A\nANSWER=B\nON=1\n";
    const Case cases[] = {
        {"[RULE1]\nCHANNEL=1\nMATCH=A\nANSWER=B\nMODEE=ANSWER\nDELAYY=500\nON=1\n",
         {"5: unknown key MODEE in [RULE1], the rule stays off",
          "6: unknown key DELAYY in [RULE1], the rule stays off"},
         true},
        {"[RULES]\n" + rest, {"1: unknown section [RULES], not read"}, false},
        {Utf8ToCp932("[RULE１]\n") + rest, {"1: unknown section [RULE１], not read"}, false},
        {"[RULE0]\n" + rest, {"1: section [RULE0] not read: rules are numbered 1 to 9999"}, false},
        {"[RULE10000]\n" + rest,
         {"1: section [RULE10000] not read: rules are numbered 1 to 9999"},
         false},
        {"[RULE1]\nCHANNEL=1\nMATCH=A\nANSWER=B\nMODE ANSWER\nON=1\n",
         {"5: line in [RULE1] not read, neither [section] nor key=value, the rule stays off: "
          "MODE ANSWER"},
         true},
        {"[RULE1]\n=1\n" + rest,
         {"2: line in [RULE1] not read, neither [section] nor key=value, the rule stays off: =1"},
         true},
        {"ON\n[RULE1]\n" + rest, {"1: line not read, neither [section] nor key=value: ON"}, true},
        {"ON=1\n[RULE1]\n" + rest, {"1: key ON outside any section, not read"}, true},
        {"[RULE0]\nMODEE=1\nON\n[RULE1]\n" + rest,
         {"1: section [RULE0] not read: rules are numbered 1 to 9999"},
         true},
        {"; a comment, a blank line and a rule as it should be\n\n[RULE1]\n" + rest, {}, true},
    };
    const test::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(Cp932ToUtf8(c.text));
        const RulesFile file = ReadRulesFile(WriteRules(folder, c.text + other));
        ASSERT_TRUE(file.Ok()) << Cp932ToUtf8(file.error);
        std::vector<std::string> warnings;
        for (const RulesWarning& warning : file.warnings) {
            warnings.push_back(std::to_string(warning.line) + ": " + RulesWarningText(warning));
        }
        EXPECT_EQ(warnings, c.warnings);
        ASSERT_EQ(file.rules.size(), c.rule1 ? 2u : 1u);
        const AnswerRule& last = file.rules.back();
        EXPECT_EQ(last.number, 7);
        EXPECT_TRUE(last.on) << "the other rule is read as ever";
        if (c.rule1) {
            const bool warned =
                !c.warnings.empty() && c.warnings[0].find("[RULE1]") != std::string::npos;
            EXPECT_EQ(file.rules[0].on, !warned) << "a rule warned of is off";
        }
    }
}

// An answer may be longer than one typed block (it goes in pieces), but not without limit:
// $0 three times over a 64 KiB message is made whole, three hundred times is refused.
TEST(AnswerRules, AnAnswerMayOutgrowABlockUpToItsLimit) {
    const test::TempFolder folder;
    std::string answer300;
    for (int i = 0; i < 300; ++i) answer300 += "$0";
    const RulesFile file = ReadRulesFile(
        WriteRules(folder,
                   "[RULE1]\nCHANNEL=1\nREGEX=(?s).+\nANSWER=$0$0$0\nENDING=LF\nON=1\n"
                   "[RULE2]\nCHANNEL=1\nREGEX=(?s).+\nANSWER=" +
                       answer300 + "\nON=1\n"));
    ASSERT_TRUE(file.Ok()) << Cp932ToUtf8(file.error);
    const std::vector<unsigned char> message(kLongestMessage, 'm');
    MatchScratch scratch;
    const auto hit = MatchRule(file.rules[0], 0, message.data(), message.size(), scratch);
    ASSERT_TRUE(hit);
    const NotationBytes tripled = ComposeAnswer(file.rules[0], *hit, 1);
    ASSERT_TRUE(tripled.Ok());
    EXPECT_EQ(tripled.bytes.size(), 3 * kLongestMessage + 1);
    EXPECT_GT(tripled.bytes.size(), kLargestTypedBlock);
    EXPECT_EQ(tripled.bytes.back(), '\n');

    const NotationBytes tooMany = ComposeAnswer(file.rules[1], *hit, 1);
    EXPECT_FALSE(tooMany.Ok());
    EXPECT_EQ(tooMany.error.fault, NotationFault::TooLong);
    EXPECT_EQ(tooMany.error.position, kLargestAnswer);
    EXPECT_TRUE(tooMany.bytes.empty());
}

// Each framing: a message that comes in three reads is one message, and two messages that
// come in one read are two.
TEST(MessageFraming, MessagesAreCutWhereTheirFramingEnds) {
    struct Case {
        const char* frame;
        std::vector<std::string> reads;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"<CR><LF>", {"PI", "NG\r", "\nrest"}, {"PING\r\n"}},
        {"<CR><LF>", {"A\r\nB\r\n"}, {"A\r\n", "B\r\n"}},
        {"<ETX>",
         {"\x02"
          "ab",
          "c", "\x03"},
         {"\x02"
          "abc\x03"}},
        {"LEN:4", {"ab", "c", "de"}, {"abcd"}},
        {"LEN:4", {"abcdefgh"}, {"abcd", "efgh"}},
        {"FIELD:1,2", {std::string("T\x00", 2), "\x03x", "yz"}, {std::string("T\x00\x03xyz", 6)}},
        {"FIELD:1,2",
         {std::string("A\x00\x01"
                      "aB\x00\x00",
                      7)},
         {std::string("A\x00\x01"
                      "a",
                      4),
          std::string("B\x00\x00", 3)}},
        {"", {"ab", "c"}, {"ab", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        std::string why;
        const auto framing = ReadFraming(c.frame, &why);
        ASSERT_TRUE(framing) << why;
        MessageFramer framer(*framing);
        std::vector<Message> out;
        for (const std::string& read : c.reads) {
            framer.Feed(reinterpret_cast<const unsigned char*>(read.data()), read.size(), out);
        }
        std::vector<std::string> got;
        for (const Message& message : out) {
            EXPECT_TRUE(message.framed);
            got.push_back(Text(message.bytes));
        }
        EXPECT_EQ(got, c.messages);
    }
}

// Nothing is kept beyond the limit: bytes that make no message within it go on unframed.
TEST(MessageFraming, WhatCannotBeFramedWithinTheLimitIsGivenBack) {
    for (const char* frame : {"<ETX>", "FIELD:0,4", "IDLE:10"}) {
        SCOPED_TRACE(frame);
        std::string why;
        MessageFramer framer(*ReadFraming(frame, &why));
        const std::string header("\x7f\xff\xff\xff", 4);
        const std::string chunk(40000, 'x');
        std::vector<Message> out;
        framer.Feed(reinterpret_cast<const unsigned char*>(header.data()), header.size(), out);
        framer.Feed(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(), out);
        framer.Feed(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(), out);
        EXPECT_LE(framer.Pending(), kLongestMessage);
        std::size_t given = framer.Pending();
        for (const Message& message : out) {
            EXPECT_FALSE(message.framed);
            given += message.bytes.size();
        }
        EXPECT_EQ(given, header.size() + 2 * chunk.size());
    }
}

}  // namespace
}  // namespace kavrel
