// What the relay wrote reads back in ログ表示: its day file (with ms stamps, and with
// TEXT=UTF8) gives the lines' stamps, kinds, peers and blocks, and its capture gives each
// block as a Received or Sent line of the same peer at the same time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "FileLoggedRelay.h"
#include "log/LineFields.h"
#include "log/PastLogReader.h"

namespace kavrel::test {
namespace {

std::string BytesOf(const LogLine& line) {
    return line.Data() == nullptr ? std::string("(none)")
                                  : std::string(reinterpret_cast<const char*>(line.Data()->Bytes()),
                                                line.Data()->Length());
}

class PastLogThroughRelayTest : public FileLoggedRelayTest,
                                public testing::WithParamInterface<bool> {};

TEST_P(PastLogThroughRelayTest, TheDayFileAndTheCaptureReadBackAsTheRelayLoggedThem) {
    const bool utf8 = GetParam();
    window.values.textUtf8 = utf8 ? 1 : 0;
    ASSERT_NO_FATAL_FAILURE(StartFileLogged());
    // Text, control bytes, code page 932, UTF-8 with a character code page 932 lacks, binary.
    const std::vector<std::string> blocks = {"GET / HTTP/1.1\r\n",
                                             std::string("\x02"
                                                         "ABC\x03",
                                                         5),
                                             "\x82\xa0\x82\xa2", "caf\xc3\xa9 \xe3\x81\x82",
                                             std::string("\x00\xff\x81\x7f", 4)};
    std::string got;
    for (const std::string& block : blocks) {
        ASSERT_TRUE(SendAll(source, block));
        const std::size_t want = got.size() + block.size();
        ASSERT_TRUE(Run([&] { return (got += ReadFor(receiver, 0)).size() >= want; }));
    }
    ASSERT_NO_FATAL_FAILURE(EndFileLogged());
    std::ifstream dayFile(day, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(dayFile)),
                              std::istreambuf_iterator<char>());
    if (utf8) {
        // The day file stays code page 932: é as its UTF-8 groups, あ as code page 932.
        EXPECT_NE(written.find("caf<c3><a9> \x82\xa0\r\n"), std::string::npos)
            << Cp932ToUtf8(written);
    }

    const PastLog dayLog = ReadPastLog(day);
    ASSERT_TRUE(dayLog.fault.Ok()) << FileReadFaultText(day, dayLog.fault);
    // Each line reads back as the very record the relay wrote, stamp to the ms included.
    std::string again;
    std::vector<const LogLine*> received;
    for (const LogLine& line : dayLog.lines.Lines()) {
        const std::size_t start = again.size();
        again += written.substr(start, 11) + line.Stamp().Text(3) + ' ' + line.Text() + "\r\n";
        const LineFields fields = ReadLineFields(line.Head());
        if (fields.kind == LineKind::Received) received.push_back(&line);
    }
    EXPECT_EQ(again, written);
    ASSERT_EQ(received.size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const LineFields fields = ReadLineFields(received[i]->Head());
        EXPECT_EQ(fields.channel, 1);
        EXPECT_EQ(fields.address, "127.0.0.1");
        // A block shown as UTF-8 reads back as the code page 932 bytes its text shows.
        if (!utf8 || i != 3) {
            EXPECT_EQ(BytesOf(*received[i]), blocks[i]) << i;
        }
    }

    const PastLog captureLog = ReadPastLog(pcap);
    ASSERT_TRUE(captureLog.fault.Ok()) << FileReadFaultText(pcap, captureLog.fault);
    EXPECT_TRUE(captureLog.capture);
    std::vector<const LogLine*> fromSource;
    std::vector<const LogLine*> toReceiver;
    for (const LogLine& line : captureLog.lines.Lines()) {
        const LineFields fields = ReadLineFields(line.Head());
        ASSERT_NE(fields.kind, LineKind::Other) << "not known as the relay's: " << line.Head();
        EXPECT_EQ(fields.channel, 0);  // the capture does not say
        EXPECT_EQ(fields.address, "127.0.0.1");
        if (fields.kind == LineKind::Received) fromSource.push_back(&line);
        if (fields.kind == LineKind::Sent) toReceiver.push_back(&line);
    }
    ASSERT_EQ(fromSource.size(), blocks.size());
    ASSERT_EQ(toReceiver.size(), blocks.size());
    EXPECT_EQ(captureLog.counts.relayed, 2 * blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(BytesOf(*fromSource[i]), blocks[i]) << i;
        EXPECT_EQ(BytesOf(*toReceiver[i]), blocks[i]) << i;
        EXPECT_EQ(ReadLineFields(fromSource[i]->Head()).port,
                  ReadLineFields(received[i]->Head()).port);
        // One reading of the clock went to both files.
        EXPECT_EQ(fromSource[i]->Stamp().Text(3), received[i]->Stamp().Text(3)) << i;
    }
    EXPECT_TRUE(errors.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Text, PastLogThroughRelayTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Utf8" : "Cp932";
                         });

}  // namespace
}  // namespace kavrel::test
