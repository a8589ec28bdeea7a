#pragma once
// One TCP segment or UDP datagram as it would cross the network, IPv4 or IPv6 header and
// TCP or UDP header with their checksums, for the capture file. Stateless helpers; any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/SocketAddress.h"

namespace kavrel {

// One end of a TCP connection: its address (IPv4 in the first four bytes) and port.
struct TcpEndpoint {
    bool ipv6 = false;
    unsigned char address[16] = {};
    std::uint16_t port = 0;
};

// The end of `address`; a mapped IPv4 address (::ffff:a.b.c.d) is IPv4, an empty one
// 0.0.0.0 port 0.
TcpEndpoint EndpointOf(const SocketAddress& address);
// The same end as IPv6 (an IPv4 address mapped), for a connection whose other end is IPv6.
TcpEndpoint AsIpv6(const TcpEndpoint& endpoint);

enum TcpFlag : std::uint8_t {
    kTcpFin = 0x01,
    kTcpSyn = 0x02,
    kTcpRst = 0x04,
    kTcpPsh = 0x08,
    kTcpAck = 0x10,
};

struct TcpSegment {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 0;
    // The options of a SYN: maximum segment size and window scale (0 for none).
    std::uint16_t mss = 0;
    std::uint8_t windowScale = 0;
    std::uint16_t ipId = 0;  // IPv4 identification
};

// Writes the packet from `from` to `to` carrying `data` into `packet` (replacing what it
// held). Both ends must be of one family. `length` may not exceed kMaxTcpPayload.
void BuildTcpPacket(std::vector<unsigned char>& packet, const TcpEndpoint& from,
                    const TcpEndpoint& to, const TcpSegment& segment, const unsigned char* data,
                    std::size_t length);

// The most data one packet carries: an IPv6 packet with it stays within 65535 bytes.
constexpr std::size_t kMaxTcpPayload = 65535 - 40 - 20;

// Writes the UDP packet from `from` to `to` carrying the datagram `data` into `packet`
// (replacing what it held), its checksum computed for either family, `mark` as its IPv4
// identification (free in a packet that may not be fragmented) or IPv6 flow label. Both
// ends must be of one family; a datagram longer than MaxUdpPayload is cut there.
void BuildUdpPacket(std::vector<unsigned char>& packet, const TcpEndpoint& from,
                    const TcpEndpoint& to, std::uint16_t mark, const unsigned char* data,
                    std::size_t length);

// The mark of a UDP packet the relay's capture writes, by the peer's port, the relay's and
// who sent it: what tells a reader that a UDP conversation is the relay's and which end is
// its peer, as a TCP one's initial sequence numbers do.
constexpr std::uint16_t UdpCaptureMark(std::uint16_t peerPort, std::uint16_t relayPort,
                                       bool fromPeer) {
    return static_cast<std::uint16_t>(peerPort * 0x9E37u + relayPort * 0x79B9u +
                                      (fromPeer ? 0x4B76u : 0x2C1Du));
}

// The most one UDP packet carries: an IPv4 packet within 65535 bytes, an IPv6 payload too.
constexpr std::size_t MaxUdpPayload(bool ipv6) {
    return ipv6 ? 65535 - 8 : 65535 - 20 - 8;
}

}  // namespace kavrel
