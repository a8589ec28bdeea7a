// The protocols' framings: Modbus/TCP, Modbus RTU and STX ... ETX, each split over reads,
// several in one read, and what can begin no message.

#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <string>
#include <vector>

#include "traffic/MessageFraming.h"

namespace kavrel {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
    std::string text;
    for (int b : bytes) text += static_cast<char>(b);
    return text;
}

// An RTU frame: the bytes and their CRC, low byte first (computed apart from the framer's).
std::string Rtu(std::initializer_list<int> bytes) {
    std::string frame = Bytes(bytes);
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
    crc.process_bytes(frame.data(), frame.size());
    frame += static_cast<char>(crc.checksum() & 0xFF);
    frame += static_cast<char>(crc.checksum() >> 8);
    return frame;
}

// What the framer gives for the reads (whole, or a byte at a time): each message, "!"
// before bytes it passed on as beginning none, "?" before bytes over the limit.
std::vector<std::string> Framed(const Framing& framing, const std::vector<std::string>& reads,
                                bool byteByByte) {
    MessageFramer framer(framing);
    std::vector<Message> out;
    for (const std::string& read : reads) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(read.data());
        if (byteByByte) {
            for (std::size_t i = 0; i < read.size(); ++i) framer.Feed(bytes + i, 1, out);
        } else {
            framer.Feed(bytes, read.size(), out);
        }
    }
    std::vector<std::string> got;
    for (const Message& message : out) {
        const std::string text(message.bytes.begin(), message.bytes.end());
        got.push_back(message.framed ? text : (message.junk ? "!" : "?") + text);
    }
    return got;
}

TEST(ProtocolFraming, EachProtocolsMessagesAreCutWhereTheyEnd) {
    const std::string readHolding = Rtu({1, 3, 0, 0, 0, 10});
    const std::string readReply = Rtu({1, 3, 4, 0, 42, 1, 0});
    const std::string writeMany = Rtu({1, 16, 0, 1, 0, 2, 4, 0, 10, 1, 2});
    const std::string writeManyReply = Rtu({1, 16, 0, 1, 0, 2});
    const std::string writeOne = Rtu({17, 6, 0, 1, 0, 3});
    const std::string exception = Rtu({1, 0x83, 2});
    const std::string mask = Rtu({1, 22, 0, 4, 0, 0xF2, 0, 0x25});
    const std::string readWrite = Rtu({1, 23, 0, 0, 0, 2, 0, 16, 0, 1, 2, 0, 5});
    const std::string readWriteReply = Rtu({1, 23, 4, 0, 1, 0, 2});
    const std::string identify = Rtu({1, 43, 14, 1, 0});
    const std::string identity =
        Rtu({1, 43, 14, 1, 1, 0, 0, 2, 0, 3, 'a', 'b', 'c', 1, 2, 'x', 'y'});
    const std::string badCrc = Bytes({1, 3, 0, 0, 0, 10, 0, 0});
    const std::string mbap = Bytes({0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10});
    const std::string mbapReply = Bytes({0, 1, 0, 0, 0, 7, 1, 3, 4, 0, 42, 1, 0});
    const std::string mbapBad = Bytes({0, 1, 0, 0, 0, 0, 1, 3});
    struct Case {
        const char* frame;
        std::vector<std::string> reads;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"MODBUSTCP", {mbap + mbapReply}, {mbap, mbapReply}},
        {"MODBUSTCP", {mbap.substr(0, 5), mbap.substr(5) + mbapReply.substr(0, 7)}, {mbap}},
        {"MODBUSTCP", {mbapBad}, {"!" + mbapBad}},
        {"MODBUSRTU", {readHolding + readReply}, {readHolding, readReply}},
        {"MODBUSRTU",
         {writeMany + writeManyReply + writeOne},
         {writeMany, writeManyReply, writeOne}},
        {"MODBUSRTU",
         {exception + mask + readWrite + readWriteReply},
         {exception, mask, readWrite, readWriteReply}},
        {"MODBUSRTU", {identify + identity}, {identify, identity}},
        {"MODBUSRTU", {badCrc}, {"!" + badCrc}},
        {"MODBUSRTU", {Bytes({1, 100, 0, 0, 0})}, {"!" + Bytes({1, 100, 0, 0, 0})}},
        {"STXETX",
         {"\x02"
          "ab\x03\x02"
          "c",
          "d\x03"},
         {"\x02"
          "ab\x03",
          "\x02"
          "cd\x03"}},
        {"STXETX:BCC",
         {"\x02"
          "ab\x03"
          "B\x02"
          "c\x03"
          "C"},
         {"\x02"
          "ab\x03"
          "B",
          "\x02"
          "c\x03"
          "C"}},
        {"STXETX:LRC",
         {"zz\x02"
          "a\x03"
          "L"},
         {"!zz",
          "\x02"
          "a\x03"
          "L"}},
    };
    for (const Case& c : cases) {
        // Bytes that begin no message go on as soon as that is clear: byte by byte, that is
        // sooner than whole.
        const bool junk = c.messages.front().starts_with("!");
        for (const bool byteByByte : {false, true}) {
            if (junk && byteByByte) continue;
            SCOPED_TRACE(std::string(c.frame) + (byteByByte ? " byte by byte" : ""));
            std::string why;
            const auto framing = ReadFraming(c.frame, &why);
            ASSERT_TRUE(framing) << why;
            EXPECT_EQ(Framed(*framing, c.reads, byteByByte), c.messages);
        }
    }
}

// Where the gap is set (a serial line) an RTU frame the length rules cannot end waits for
// it instead of going on at once; no framing keeps more than the limit.
TEST(ProtocolFraming, AnRtuFrameWaitsForItsGapWhereThereIsOne) {
    std::string why;
    Framing framing = *ReadFraming("MODBUSRTU", &why);
    framing.idleMs = ModbusRtuGapMs(9600, 11);
    EXPECT_EQ(framing.idleMs, 5);  // 3.5 × 11 bits at 9600 baud: 4.01 ms
    EXPECT_EQ(ModbusRtuGapMs(19200, 10), 2);
    EXPECT_EQ(ModbusRtuGapMs(115200, 11), 2);
    MessageFramer framer(framing);
    std::vector<Message> out;
    const std::string unknown = Bytes({1, 100, 0, 0, 0});
    framer.Feed(reinterpret_cast<const unsigned char*>(unknown.data()), unknown.size(), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(framer.TakeRest().size(), unknown.size());

    for (const char* frame : {"STXETX", "MODBUSRTU"}) {
        SCOPED_TRACE(frame);
        Framing limited = *ReadFraming(frame, &why);
        limited.idleMs = 5;
        const std::string chunk = "\x02" + std::string(40000, 'x');
        const auto got = Framed(limited, {chunk, chunk}, false);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front().substr(0, 1), "?");
    }
}

TEST(ProtocolFraming, OnlyTheCheckKindsAreRead) {
    std::string why;
    EXPECT_FALSE(ReadFraming("STXETX:CRC", &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(ReadFraming("STXETX:BCC", &why)->check, Framing::Check::Bcc);
    // A delimiter that merely begins with a protocol's name is still a delimiter.
    EXPECT_EQ(ReadFraming("MODBUS", &why)->kind, Framing::Kind::Delimiter);
}

}  // namespace
}  // namespace kavrel
