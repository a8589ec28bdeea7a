#include "traffic/ModbusGateway.h"

#include <algorithm>

#include "traffic/MessageFraming.h"

namespace kavrel {
namespace {

// The MBAP header: transaction id (2), protocol id (2), length (2, counting the unit id and
// the PDU), unit id (1).
constexpr std::size_t kMbapHeader = 7;

// A Modbus/TCP reply with `request`'s ids and unit, and `pdu`.
std::vector<unsigned char> MbapWith(const unsigned char* request, const unsigned char* pdu,
                                    std::size_t pduLength) {
    std::vector<unsigned char> reply(kMbapHeader + pduLength);
    std::copy(request, request + kMbapHeader, reply.begin());
    std::copy(pdu, pdu + pduLength, reply.begin() + kMbapHeader);
    const std::size_t length = pduLength + 1;
    reply[4] = static_cast<unsigned char>(length >> 8);
    reply[5] = static_cast<unsigned char>(length & 0xFF);
    return reply;
}

}  // namespace

std::optional<std::vector<unsigned char>> RtuFromMbap(const unsigned char* bytes,
                                                      std::size_t length) {
    if (length < kMbapHeader + 1) return std::nullopt;
    const std::size_t declared = std::size_t{bytes[4]} << 8 | bytes[5];
    if (declared + 6 != length) return std::nullopt;
    std::vector<unsigned char> rtu(bytes + 6, bytes + length);
    const unsigned crc = ModbusCrc(rtu.data(), rtu.size());
    rtu.push_back(static_cast<unsigned char>(crc & 0xFF));
    rtu.push_back(static_cast<unsigned char>(crc >> 8));
    return rtu;
}

bool RtuCheckIsRight(const unsigned char* bytes, std::size_t length) {
    if (length < 4) return false;
    const unsigned crc = ModbusCrc(bytes, length - 2);
    return (crc & 0xFF) == bytes[length - 2] && crc >> 8 == bytes[length - 1];
}

std::vector<unsigned char> MbapFromRtu(const unsigned char* request, const unsigned char* rtu,
                                       std::size_t rtuLength) {
    return MbapWith(request, rtu + 1, rtuLength - 3);
}

std::vector<unsigned char> MbapException(const unsigned char* request, unsigned char code) {
    const unsigned char pdu[2] = {static_cast<unsigned char>(request[kMbapHeader] | 0x80), code};
    return MbapWith(request, pdu, sizeof pdu);
}

}  // namespace kavrel
