// Framing and decoding as an input: the first byte picks a framing and where the reads
// split, the rest is the stream. Whatever it is, the messages and what still waits are the
// stream's bytes in order, nothing waits beyond the limit, a message of a protocol's own
// framing has that protocol's length, and every message decodes to a summary.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzProperty.h"
#include "traffic/MessageFraming.h"
#include "traffic/ModbusDecode.h"

using kavrel::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1 << 18) {
        return 0;
    }
    static const char* const kFramings[] = {"<CR><LF>",   "LEN:7",     "FIELD:1,2", "FIELD:0,4",
                                            "IDLE:10",    "MODBUSTCP", "MODBUSRTU", "STXETX",
                                            "STXETX:BCC", "STXETX:LRC"};
    constexpr std::size_t kCount = sizeof kFramings / sizeof kFramings[0];
    std::string why;
    kavrel::Framing framing = *kavrel::ReadFraming(kFramings[data[0] % kCount], &why);
    if (data[0] / kCount % 2 == 1) framing.idleMs = 5;  // a serial line's gap for RTU
    const std::size_t step = 1 + data[0] / (2 * kCount) * 7;
    kavrel::MessageFramer framer(framing);
    std::vector<kavrel::Message> out;
    const std::uint8_t* stream = data + 1;
    const std::size_t length = size - 1;
    for (std::size_t at = 0; at < length; at += step) {
        framer.Feed(stream + at, std::min(step, length - at), out);
        Require(framer.Pending() <= kavrel::kLongestMessage, "nothing waits beyond the limit");
    }
    std::vector<unsigned char> all;
    for (const kavrel::Message& message : out) {
        Require(!message.bytes.empty(), "no message is empty");
        if (message.framed && framing.kind == kavrel::Framing::Kind::ModbusTcp) {
            Require(message.bytes.size() >= 8 &&
                        message.bytes.size() ==
                            6u + (std::size_t{message.bytes[4]} << 8 | message.bytes[5]),
                    "a Modbus/TCP message is as long as its header says");
        }
        if (message.framed && framing.kind == kavrel::Framing::Kind::ModbusRtu) {
            const unsigned crc = kavrel::ModbusCrc(message.bytes.data(), message.bytes.size() - 2);
            Require(message.bytes.size() >= 4 && (crc & 0xFF) == message.bytes.end()[-2] &&
                        crc >> 8 == message.bytes.end()[-1],
                    "an RTU frame the length rules ended has a right CRC");
        }
        for (bool tcp : {true, false}) {
            for (bool request : {true, false}) {
                const kavrel::ModbusSummary summary = kavrel::SummariseModbus(
                    message.bytes.data(), message.bytes.size(), tcp, request);
                Require(!summary.text.empty(), "every message has a summary");
                for (char c : summary.text) {
                    Require(c >= 0x20 && c < 0x7F, "a summary is printable ASCII");
                }
            }
        }
        all.insert(all.end(), message.bytes.begin(), message.bytes.end());
    }
    const std::vector<unsigned char> rest = framer.TakeRest();
    all.insert(all.end(), rest.begin(), rest.end());
    Require(all.size() == length && std::equal(all.begin(), all.end(), stream),
            "the messages and what waits are the stream in order");
    return 0;
}
