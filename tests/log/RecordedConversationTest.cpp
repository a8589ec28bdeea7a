// Conversations read back from a capture for a replay: Kavrel's own pcap, the same as
// pcapng, and files that cannot be read whole.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "LogTestSupport.h"
#include "TsharkFollow.h"
#include "log/CaptureFile.h"
#include "log/RecordedConversation.h"
#include "log/SystemClock.h"
#include "platform/SocketAddress.h"

namespace kavrel {
namespace {

using test::TempDir;

// Collects what the capture reports as log lines. The text is copied by length, so it needs no
// terminating zero and may be gone after the call.
class Sink : public LogSink {
  public:
    void AddLogLine(const char* text, std::size_t length) override {
        lines.emplace_back(text, length);
    }
    std::vector<std::string> lines;
};

std::string Text(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Received bytes are the client's side of the conversation and sent bytes the server's, as the
// expected turns below show.
void Receive(CaptureFile& capture, std::uint64_t id, const std::string& bytes) {
    capture.Received(id, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
void Send(CaptureFile& capture, std::uint64_t id, const std::string& bytes) {
    capture.Sent(id, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Two connections the relay accepted, interleaved: a redis-like exchange and a greeting.
std::string WriteCapture(const TempDir& dir) {
    SystemClock clock;
    Sink errors;
    {
        // The inner scope destroys the capture before its directory is searched and its file read.
        CaptureFile capture(dir.Path(), clock, errors);
        capture.Opened(1, 1, SocketAddress::FromNumeric("127.0.0.1", 50001),
                       SocketAddress::FromNumeric("127.0.0.1", 6379), true);
        capture.Opened(2, 1, SocketAddress::FromNumeric("127.0.0.2", 50002),
                       SocketAddress::FromNumeric("127.0.0.1", 6379), true);
        Receive(capture, 1, "PING\r\n");
        Send(capture, 2, "HELLO\r\n");
        // Two sends in a row on one connection make a single server turn, "+PONG\r\n", although
        // they were written separately.
        Send(capture, 1, "+PON");
        Send(capture, 1, "G\r\n");
        Receive(capture, 1, "GET k");  // one message in two reads: one turn
        Receive(capture, 1, "\r\n");
        Send(capture, 1, "$1\r\nv\r\n");
        capture.Closed(1, false);
        capture.Closed(2, true);
    }
    EXPECT_TRUE(errors.lines.empty());
    // Returns the first .pcap found, in no particular order; the folder is expected to hold just
    // one. An empty result means that none was written, which a caller has to check.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        if (entry.path().extension() == ".pcap") return entry.path().string();
    }
    return std::string();
}

// Both file formats go through these same checks. A failed ASSERT leaves only this function, not
// the test that called it.
void ExpectRedisExchange(const std::string& file) {
    const CaptureConversations list = ListConversations(file);
    ASSERT_TRUE(list.Ok()) << list.error;
    ASSERT_EQ(list.conversations.size(), 2u);
    const ConversationSummary& first = list.conversations[0];
    EXPECT_EQ(first.number, 1);
    EXPECT_EQ(first.clientAddress, "127.0.0.1");
    EXPECT_EQ(first.clientPort, 50001);
    EXPECT_EQ(first.serverPort, 6379);
    // The client sent "PING\r\n" (6) and "GET k\r\n" (7), 13 bytes; the server sent "+PONG\r\n"
    // (7) and "$1\r\nv\r\n" (7), 14 bytes. The six calls for this connection merge into four
    // turns.
    EXPECT_EQ(first.clientBytes, 13u);
    EXPECT_EQ(first.serverBytes, 14u);
    EXPECT_EQ(first.turns, 4u);
    EXPECT_FALSE(first.partial);
    EXPECT_EQ(list.conversations[1].clientAddress, "127.0.0.2");
    EXPECT_EQ(list.conversations[1].turns, 1u);

    // Conversations are picked by their number, which starts at 1, not by their index in the list.
    const RecordedConversation one = ReadConversation(file, 1);
    ASSERT_TRUE(one.Ok()) << one.error;
    ASSERT_EQ(one.turns.size(), 4u);
    const std::pair<RecordedSide, std::string> expected[] = {
        {RecordedSide::Client, "PING\r\n"},
        {RecordedSide::Server, "+PONG\r\n"},
        {RecordedSide::Client, "GET k\r\n"},
        {RecordedSide::Server, "$1\r\nv\r\n"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(one.turns[i].side, expected[i].first) << i;
        EXPECT_EQ(Text(one.turns[i].bytes), expected[i].second) << i;
        // Times may be equal, since the calls follow each other so quickly, but a turn never ends
        // before it starts, nor starts before the previous one has ended.
        EXPECT_LE(one.turns[i].firstUs, one.turns[i].lastUs);
        if (i > 0) {
            EXPECT_LE(one.turns[i - 1].lastUs, one.turns[i].firstUs);
        }
    }
    const RecordedConversation greeting = ReadConversation(file, 2);
    ASSERT_TRUE(greeting.Ok()) << greeting.error;
    ASSERT_EQ(greeting.turns.size(), 1u);
    EXPECT_EQ(greeting.turns[0].side, RecordedSide::Server);
    EXPECT_EQ(Text(greeting.turns[0].bytes), "HELLO\r\n");
}

TEST(RecordedConversation, OwnCaptureGivesEachConversationItsTurns) {
    TempDir dir;
    const std::string file = WriteCapture(dir);
    ASSERT_FALSE(file.empty());
    ExpectRedisExchange(file);
}

TEST(RecordedConversation, PcapngAsWiresharkWritesItReadsTheSame) {
    // The shell prints a path when it finds the tool, so no output means it is not installed and
    // the test is skipped.
    if (test::RunCommand("command -v editcap").empty()) GTEST_SKIP() << "editcap is missing";
    TempDir dir;
    const std::string file = WriteCapture(dir);
    const std::string pcapng = dir.File("converted.pcapng");
    test::RunCommand("editcap -F pcapng '" + file + "' '" + pcapng + "' 2>&1");
    // The command's own result is not looked at; a conversion that failed shows here, by its
    // missing output.
    ASSERT_TRUE(std::filesystem::exists(pcapng));
    ExpectRedisExchange(pcapng);
}

// Anything that is not a whole capture is refused with a reason, and nothing is listed.
TEST(RecordedConversation, WhatIsNotAWholeCaptureIsRefusedWithAReason) {
    TempDir dir;
    const std::string good = WriteCapture(dir);
    std::ifstream in(good, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Makes sure that the cuts below really shorten the file, and that size() - 5 cannot wrap
    // around.
    ASSERT_GT(bytes.size(), 100u);
    struct Case {
        const char* name;
        std::string content;  // written to the file; "<none>": no file at all
        std::string reason;   // found in the error
    };
    // A pcap file header takes 24 bytes and a packet header 16, so 30 bytes end 6 bytes into the
    // first packet header. Dropping the last 5 bytes instead leaves the final packet short, and
    // that error has to speak of a packet.
    const Case cases[] = {
        {"missing", "<none>", "No such file"},
        {"empty", "", "truncated"},
        {"text", "PING\r\n+PONG\r\nthis is no capture at all\r\n", "format"},
        {"cut in a packet", bytes.substr(0, bytes.size() - 5), "番目のパケット"},
        {"cut in a header", bytes.substr(0, 30), "truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".pcap");
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before it is listed.
        if (c.content != "<none>") std::ofstream(path, std::ios::binary) << c.content;
        const CaptureConversations list = ListConversations(path);
        EXPECT_FALSE(list.Ok());
        EXPECT_NE(list.error.find(c.reason), std::string::npos) << list.error;
        EXPECT_TRUE(list.conversations.empty());
        EXPECT_FALSE(ReadConversation(path, 1).Ok());
    }
    // Damaged anywhere in its packets, a capture is read or refused, never more.
    for (std::size_t at = 24; at < bytes.size(); at += 7) {
        // Each round damages one byte of a fresh copy, starting behind the 24-byte file header.
        // The XOR with a nonzero value always changes the byte.
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0xA5);
        const std::string path = dir.File("damaged.pcap");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
        const CaptureConversations list = ListConversations(path);
        // Damage in the payload may leave the file readable, so success is allowed; a refused file
        // must list nothing. The conversations listed are then read just to see that the call
        // returns, whatever its result.
        EXPECT_TRUE(list.Ok() || list.conversations.empty()) << at;
        for (const ConversationSummary& c : list.conversations) ReadConversation(path, c.number);
    }
    // The capture holds conversations 1 and 2, so 3 and 0 are the nearest numbers outside the
    // range.
    EXPECT_FALSE(ReadConversation(good, 3).Ok());
    EXPECT_FALSE(ReadConversation(good, 0).Ok());
}

}  // namespace
}  // namespace kavrel
