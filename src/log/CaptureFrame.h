#pragma once
// One captured frame taken apart by libtins, for every reader of capture files: the link
// types Kavrel and Wireshark write (Ethernet, Linux cooked, loopback, raw IP).

#include <array>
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

// What the headers of a frame that libtins cannot read still say of the TCP connection it
// belongs to, read byte by byte: whether it is TCP at all, and its ends as far as they are
// there to read. Addresses are as libtins' stream identifier holds them (an IPv4 address in
// the first four bytes, the rest zero).
struct FrameEnds {
    enum class Kind {
        Unknown,  // too short or too damaged to tell
        NotTcp,   // no IP, or IP that carries another protocol
        Tcp,      // TCP over IP, or IP whose protocol hides behind extension headers
    };
    Kind kind = Kind::Unknown;
    bool v6 = false;
    bool addresses = false;  // `from` and `to` read
    bool ports = false;      // `fromPort` and `toPort` read
    std::array<std::uint8_t, 16> from{}, to{};
    std::uint16_t fromPort = 0, toPort = 0;
};
FrameEnds LooseEndsOf(int linkType, const unsigned char* data, std::uint32_t length);

}  // namespace kavrel
