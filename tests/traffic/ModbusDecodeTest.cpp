// Modbus summaries: each public function as a request and as a reply, exception replies,
// a wrong RTU check, and what cannot be decoded.

#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <string>
#include <vector>

#include "traffic/ModbusDecode.h"

namespace kavrel {
namespace {

// Takes ints so the cases can write values such as 0xCD in braces without a narrowing error. The
// cast keeps the low eight bits.
std::vector<unsigned char> Bytes(std::initializer_list<int> bytes) {
    std::vector<unsigned char> out;
    for (int b : bytes) out.push_back(static_cast<unsigned char>(b));
    return out;
}

// A Modbus/TCP message of transaction 7, unit 1, around the PDU.
std::vector<unsigned char> Tcp(std::initializer_list<int> pdu) {
    // The length field counts the unit byte and the PDU, so the five bytes of a read request give
    // 6. Only its low byte is filled in, which does for PDUs of up to 254 bytes.
    std::vector<unsigned char> out = Bytes({0, 7, 0, 0, 0, static_cast<int>(pdu.size() + 1), 1});
    for (int b : pdu) out.push_back(static_cast<unsigned char>(b));
    return out;
}

// An RTU frame for unit 17 with its CRC, computed apart from the decoder's.
std::vector<unsigned char> Rtu(std::initializer_list<int> pdu) {
    // The unit goes in before the CRC is taken, because an RTU check covers the address as well as
    // the PDU.
    std::vector<unsigned char> out = Bytes({17});
    for (int b : pdu) out.push_back(static_cast<unsigned char>(b));
    // The Modbus CRC: polynomial 0x8005, start value 0xFFFF, input and output reflected, no final
    // XOR.
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
    crc.process_bytes(out.data(), out.size());
    // The low byte goes first, the reverse of the order of the registers inside the PDU.
    out.push_back(static_cast<unsigned char>(crc.checksum() & 0xFF));
    out.push_back(static_cast<unsigned char>(crc.checksum() >> 8));
    return out;
}

TEST(ModbusDecode, EachFunctionIsSummarisedAsARequestAndAsAReply) {
    struct Case {
        std::vector<unsigned char> bytes;
        // True reads the bytes as an MBAP header and PDU, false as an RTU frame with a trailing
        // CRC.
        bool tcp;
        bool request;  // the side that sent it
        const char* summary;
        // The expected verdict, not simply the opposite of `request`: an exception (0x83) given as
        // sent by the requesting side is still expected to be a reply.
        bool reply;
    };
    // Registers are read high byte first: 0x02, 0x2B is 555. Coils are read lowest bit first:
    // 0xCD, 0x01 gives 1,0,1,1,0,0,1,1 and then 1,0, cut there because the request says 10. A
    // reply carries no quantity, so its single byte 0x05 gives all eight bits.
    const Case cases[] = {
        {Tcp({3, 0, 0x6B, 0, 3}), true, true, "tid=7 unit=1 fc=3 addr=107 qty=3", false},
        {Tcp({3, 6, 0x02, 0x2B, 0, 0, 0, 0x64}), true, false,
         "tid=7 unit=1 fc=3 qty=3 values=555,0,100", true},
        {Tcp({1, 0, 0x13, 0, 0x0A}), true, true, "tid=7 unit=1 fc=1 addr=19 qty=10", false},
        {Tcp({2, 1, 0x05}), true, false, "tid=7 unit=1 fc=2 values=1,0,1,0,0,0,0,0", true},
        {Tcp({4, 0, 8, 0, 1}), true, true, "tid=7 unit=1 fc=4 addr=8 qty=1", false},
        {Tcp({5, 0, 0xAC, 0xFF, 0}), true, true, "tid=7 unit=1 fc=5 addr=172 values=1", false},
        {Tcp({5, 0, 0xAC, 0xFF, 0}), true, false, "tid=7 unit=1 fc=5 addr=172 values=1", true},
        {Tcp({6, 0, 1, 0, 3}), true, true, "tid=7 unit=1 fc=6 addr=1 values=3", false},
        {Tcp({15, 0, 0x13, 0, 0x0A, 2, 0xCD, 0x01}), true, true,
         "tid=7 unit=1 fc=15 addr=19 qty=10 values=1,0,1,1,0,0,1,1,1,0", false},
        {Tcp({15, 0, 0x13, 0, 0x0A}), true, false, "tid=7 unit=1 fc=15 addr=19 qty=10", true},
        {Tcp({16, 0, 1, 0, 2, 4, 0, 0x0A, 1, 2}), true, true,
         "tid=7 unit=1 fc=16 addr=1 qty=2 values=10,258", false},
        {Tcp({16, 0, 1, 0, 2}), true, false, "tid=7 unit=1 fc=16 addr=1 qty=2", true},
        {Tcp({22, 0, 4, 0, 0xF2, 0, 0x25}), true, true, "tid=7 unit=1 fc=22 addr=4 values=242,37",
         false},
        {Tcp({23, 0, 3, 0, 6, 0, 0x0E, 0, 3, 6, 0, 0xFF, 0, 0xFF, 0, 0xFF}), true, true,
         "tid=7 unit=1 fc=23 addr=3 qty=6 waddr=14 wqty=3 values=255,255,255", false},
        {Tcp({23, 4, 0, 0xFE, 0x0A, 0xCD}), true, false, "tid=7 unit=1 fc=23 qty=2 values=254,2765",
         true},
        {Tcp({43, 14, 1, 0}), true, true, "tid=7 unit=1 fc=43 mei=14 code=1 obj=0", false},
        {Tcp({43, 14, 1, 1, 0, 0, 2, 0, 2, 'K', 'v', 1, 1, 'X'}), true, false,
         "tid=7 unit=1 fc=43 mei=14 code=1 objects=2 values=0:Kv,1:X", true},
        {Tcp({0x83, 2}), true, true, "tid=7 unit=1 fc=3 exc=2", true},
        {Tcp({0x90, 4}), true, false, "tid=7 unit=1 fc=16 exc=4", true},
        // A read reply of 3 bytes' worth is as long as a read request: its side decides.
        {Tcp({1, 3, 1, 2, 3}), true, true, "tid=7 unit=1 fc=1 addr=769 qty=515", false},
        {Tcp({1, 3, 1, 2, 3}), true, false,
         "tid=7 unit=1 fc=1 values=1,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,1,1,0,0,0,0,0,0", true},
        // RTU, and a wrong check.
        {Rtu({3, 0, 0x6B, 0, 3}), false, true, "unit=17 fc=3 addr=107 qty=3", false},
        {Rtu({0x86, 1}), false, false, "unit=17 fc=6 exc=1", true},
        {Bytes({17, 3, 0, 0x6B, 0, 3, 0, 0}), false, true, "unit=17 fc=3 addr=107 qty=3 crc=bad",
         false},
        // What cannot be decoded.
        {Bytes({0, 7, 0, 0, 0}), true, true, "error=too-short", false},
        {Bytes({0, 7, 0, 1, 0, 2, 1, 3}), true, true, "tid=7 error=protocol", false},
        {Bytes({0, 7, 0, 0, 0, 9, 1, 3}), true, true, "tid=7 error=length", false},
        {Tcp({3, 0, 1}), true, true, "tid=7 unit=1 fc=3 error=length", false},
        {Tcp({100, 0, 1}), true, true, "tid=7 unit=1 fc=100 error=function", false},
        {Tcp({16, 0, 1, 0, 2, 2, 0, 0x0A}), true, true,
         "tid=7 unit=1 fc=16 addr=1 qty=2 error=byte-count", false},
        {Tcp({5, 0, 1, 0x12, 0x34}), true, true, "tid=7 unit=1 fc=5 addr=1 error=coil-value",
         false},
    };
    for (const Case& c : cases) {
        // One call gives both results, so each row checks the wording and the direction together.
        const ModbusSummary summary =
            SummariseModbus(c.bytes.data(), c.bytes.size(), c.tcp, c.request);
        EXPECT_EQ(summary.text, c.summary);
        // The rows have no names, so the expected summary tells which one failed.
        EXPECT_EQ(summary.reply, c.reply) << c.summary;
    }
}

// Long lists are cut, and every byte string gives a summary.
TEST(ModbusDecode, LongListsAreCutAndNoBytesCrashIt) {
    // The length 203 is the unit, the function, the byte count and 200 data bytes. These nine
    // bytes are the message up to its data.
    std::vector<unsigned char> reply = Bytes({0, 1, 0, 0, 0, 203, 1, 3, 200});
    // Adds 200 zero bytes, that is 100 registers, so the message is as long as its header says and
    // the cut comes from the list, not from a length error.
    reply.resize(reply.size() + 200, 0);
    const ModbusSummary summary = SummariseModbus(reply.data(), reply.size(), true, false);
    EXPECT_NE(summary.text.find("qty=100 values=0,0"), std::string::npos) << summary.text;
    // The quantity stays the full 100 although the list stops early, and the list ends after a
    // whole value.
    EXPECT_TRUE(summary.text.ends_with(",0,...")) << summary.text;
    std::vector<unsigned char> bytes;
    // Length 0 is included, where the decoder gets no bytes at all and must still give text.
    for (int length = 0; length < 40; ++length) {
        // 0x2B and 0x0E are the function and MEI type of the identification messages above, so the
        // RTU runs meet function 43 with its fields cut off at many places.
        for (int fill : {0x00, 0x2B, 0x0E, 0xFF}) {
            bytes.assign(static_cast<std::size_t>(length), static_cast<unsigned char>(fill));
            // Byte 7 is where a Modbus/TCP message has its function. Lengths 8 to 23 put 8 to 23
            // there, lengths 24 to 39 put 0 to 15, so each code from 0 to 23 occurs.
            if (length > 7) bytes[7] = static_cast<unsigned char>(length % 24);
            for (bool tcp : {true, false}) {
                EXPECT_FALSE(SummariseModbus(bytes.data(), bytes.size(), tcp, true).text.empty());
            }
        }
    }
}

}  // namespace
}  // namespace kavrel
