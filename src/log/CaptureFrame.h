#pragma once
// One captured frame taken apart by libtins, for every reader of capture files: the link
// types Kavrel and Wireshark write (Ethernet, Linux cooked, loopback, raw IP).

#include <cstdint>
#include <memory>

namespace Tins {
class PDU;
}

namespace kavrel {

// Whether DecodeFrame knows the link type (a pcap DLT_ value).
bool KnownLinkType(int linkType);
// The frame as libtins' PDUs; null for a link type it does not know. libtins throws on a
// frame it cannot read: the caller catches.
std::unique_ptr<Tins::PDU> DecodeFrame(int linkType, const unsigned char* data,
                                       std::uint32_t length);
// A frame that starts with its IP header, v4 or v6 by its version; null when empty.
std::unique_ptr<Tins::PDU> DecodeIpFrame(const unsigned char* data, std::uint32_t length);

}  // namespace kavrel
