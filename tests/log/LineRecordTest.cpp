// A log line's facts for the log pipelines: read from what the log was handed and the
// catalogue's form of the head, and written as one JSON object.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "log/LineRecord.h"
#include "log/LogCatalogue.h"
#include "platform/Cp932.h"

namespace kavrel {
namespace {

// Each head is built with FormatLogLine or written out by hand, then handed to MakeLineRecord,
// which has to find the event, channel, peer and port in the text alone. A head that fits no form
// still gives a record: "something else" becomes event "other" on channel 0 with no peer or port.
TEST(LineRecordTest, EveryFormOfTheCatalogueGivesItsEventChannelPeerAndPort) {
    struct Case {
        std::string head;
        const char* event;
        int channel;
        const char* peer;
        // Kept as text, so a port of zero and no port at all stay apart: the Typed head gives "0",
        // the Fault head gives "" even though it was formatted with port 0.
        const char* port;
    };
    const Case cases[] = {
        {FormatLogLine(LogEntry::OpenOk, 1, "SERVER", 4000), "connected", 1, "SERVER", "4000"},
        {FormatLogLine(LogEntry::Accepted, 2, "10.0.0.7", 5001), "connected", 2, "10.0.0.7",
         "5001"},
        {FormatLogLine(LogEntry::Closed, 1, "10.0.0.7", 5001), "disconnected", 1, "10.0.0.7",
         "5001"},
        {FormatLogLine(LogEntry::OpenError, 2, "SERVER", 80, "x"), "error", 2, "SERVER", "80"},
        {FormatLogLine(LogEntry::Typed, 1, Utf8ToCp932("全接続"), 0), "typed", 1, "全接続", "0"},
        {FormatLogLine(LogEntry::Answered, 2, "1.2.3.4", 9, "[RULE3]"), "answered", 2, "1.2.3.4",
         "9"},
        {FormatLogLine(LogEntry::Fault, 1, "DELAY=100", 0), "fault", 1, "", ""},
        {Utf8ToCp932("*ER* 標準出力が受け取らなかった行数: 3"), "error", 0, "", ""},
        {"something else", "other", 0, "", ""},
    };
    const Cp932Utf8Table table;
    for (const Case& c : cases) {
        // The null pointers stand for no time and no data block, so the record rests on the head
        // alone.
        const LineRecord record = MakeLineRecord(nullptr, c.head, nullptr, "lab", table);
        EXPECT_EQ(record.event, c.event) << Cp932ToUtf8(c.head);
        EXPECT_EQ(record.channel, c.channel) << Cp932ToUtf8(c.head);
        EXPECT_EQ(record.peer, c.peer) << Cp932ToUtf8(c.head);
        EXPECT_EQ(record.port, c.port) << Cp932ToUtf8(c.head);
        EXPECT_EQ(record.line, Cp932ToUtf8(c.head));
        EXPECT_FALSE(record.hasData);
        // A line without data leaves the key out of the JSON altogether instead of writing a zero
        // count.
        EXPECT_EQ(JsonLine(record).find("\"bytes\""), std::string::npos);
    }
}

TEST(LineRecordTest, ADataLineCarriesItsBytesAndTheTimeWithMillisecondsAndZone) {
    // A NUL, a double-byte character, a quote and a line end in seven bytes. The size has to come
    // from sizeof, as a string length would stop after the 'A'.
    const unsigned char bytes[] = {'A', 0x00, 0x82, 0xa0, '"', '\r', '\n'};
    const DataBlock block(bytes, sizeof bytes, false);
    LineTime at;
    // tm counts years from 1900 and months from 0, so 127 and 0 are January 2027.
    at.local.tm_year = 127;
    at.local.tm_mon = 0;
    at.local.tm_mday = 4;
    at.local.tm_hour = 9;
    at.local.tm_min = 5;
    at.local.tm_sec = 7;
    at.local.tm_gmtoff = 9 * 3600;
    // The remainder below one second is 42,000,000 ns, which is the .042 in the expected time.
    at.epochNanoseconds = 1798963507042000000;
    const std::string head = FormatLogLine(LogEntry::Received, 1, "127.0.0.1", 35230);
    const Cp932Utf8Table table;
    const LineRecord record = MakeLineRecord(&at, head, &block, "lab", table);
    EXPECT_EQ(record.time, "2027-01-04T09:05:07.042+09:00");
    EXPECT_EQ(record.byteCount, sizeof bytes);
    EXPECT_EQ(record.hex, "410082a0220d0a");
    EXPECT_EQ(record.text, Cp932ToUtf8(std::string(block.DisplayText())));
    EXPECT_EQ(record.line, Cp932ToUtf8(head) + record.text);
    const nlohmann::ordered_json object = nlohmann::ordered_json::parse(JsonLine(record));
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    // ordered_json keeps the keys as they were parsed, so this pins their order in the text as
    // well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "event", "instance", "channel", "peer",
                                              "port", "bytes", "hex", "text", "line"}));
    EXPECT_EQ(object["bytes"], 7);
    EXPECT_EQ(object["text"], record.text);
    EXPECT_EQ(object["line"], record.line);
    // The offset is -12600 seconds, so the sign must stand once before both parts, -03:30. The
    // clock reading stays 09:05:07 because the local fields are not touched.
    at.local.tm_gmtoff = -(3 * 3600 + 30 * 60);
    EXPECT_EQ(IsoTime(at), "2027-01-04T09:05:07.042-03:30");
}

}  // namespace
}  // namespace kavrel
