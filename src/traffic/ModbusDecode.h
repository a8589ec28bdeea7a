#pragma once
// A Modbus message's summary for its 解析 line: `key=value` pairs with the protocol's usual
// short names, as Wireshark's fields have them: tid (Modbus/TCP's transaction id), unit,
// fc (the function code, without an exception reply's high bit), addr and qty (the first
// address and the count of coils or registers), values, exc (an exception reply's code),
// crc=bad (a Modbus RTU frame whose check is wrong), error=<why> for what cannot be read.
//
// Function codes 1-6, 15, 16, 22, 23 and 43/14 (Read Device Identification) are read as
// requests and as replies. A request and a reply of one function can have the same length
// (a read of 3 bytes' worth, 5 and 6 echoed): the side that sent it decides then (`request`:
// what a Modbus client sends, as a server channel's peers are).

#include <cstddef>
#include <string>

namespace kavrel {

struct ModbusSummary {
    std::string text;    // ASCII
    bool reply = false;  // read as a reply (its reply time may follow it)
};

// `bytes`: one Modbus/TCP message (MBAP header and PDU) when `tcp`, else one RTU frame
// (address, PDU, CRC).
ModbusSummary SummariseModbus(const unsigned char* bytes, std::size_t length, bool tcp,
                              bool request);

// Where the parts of a Modbus message of `length` bytes begin, for the byte view: Modbus/TCP's
// MBAP header (transaction id, protocol, length), the unit, the function code, the data and
// an RTU frame's CRC (`crc` == `end` for Modbus/TCP, which has none). False when it is too
// short to have them all.
struct ModbusParts {
    std::size_t header = 0;  // Modbus/TCP only: header == unit for RTU
    std::size_t unit = 0;
    std::size_t function = 0;
    std::size_t data = 0;
    std::size_t crc = 0;
    std::size_t end = 0;
};
bool ModbusPartsOf(std::size_t length, bool tcp, ModbusParts& out);

}  // namespace kavrel
