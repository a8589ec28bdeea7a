#pragma once
// A Modbus/TCP ↔ Modbus RTU gateway's byte transforms: a Modbus/TCP request (MBAP header and
// PDU) becomes an RTU frame (the header's unit id, the PDU, the CRC) toward the device, and
// the device's RTU reply becomes a Modbus/TCP reply with the request's transaction and
// protocol ids toward its asker. A request the gateway answers itself (the device gave no
// reply, or cannot be reached) gets an exception reply: the function code with its high bit
// set and the exception code.

#include <cstddef>
#include <optional>
#include <vector>

namespace kavrel {

// Unit id 0 addresses every device on the line: none of them answers.
constexpr unsigned char kModbusBroadcastUnit = 0;
// The exceptions a gateway gives: the path to the device is unavailable, or the device did
// not answer.
constexpr unsigned char kGatewayPathUnavailable = 0x0A;
constexpr unsigned char kGatewayTargetNoResponse = 0x0B;

// The RTU frame of one Modbus/TCP request; nullopt when the bytes are not one (shorter than
// a header and a function code, or the header's length disagrees with them).
std::optional<std::vector<unsigned char>> RtuFromMbap(const unsigned char* bytes,
                                                      std::size_t length);
// Whether an RTU frame ends with its right CRC (and is long enough to have one and a PDU).
bool RtuCheckIsRight(const unsigned char* bytes, std::size_t length);
// The Modbus/TCP reply to `request` (a Modbus/TCP request) that carries the PDU of `rtu`, an
// RTU frame whose check is right.
std::vector<unsigned char> MbapFromRtu(const unsigned char* request, const unsigned char* rtu,
                                       std::size_t rtuLength);
// The exception reply to `request` (a Modbus/TCP request) with `code`.
std::vector<unsigned char> MbapException(const unsigned char* request, unsigned char code);

}  // namespace kavrel
