/*
 * Takes captured frames apart in two independent ways. DecodeFrame picks the libtins class for the
 * link type, while LooseEndsOf reads header bytes at fixed offsets to find a TCP connection's
 * addresses and ports. The loose path steps past the link header, with LooseEthernetEnds also
 * passing over VLAN tags, and ends in LooseIpEnds, which fills FrameEnds as far as the length
 * allows. Nothing is kept between calls.
 */
#include "log/CaptureFrame.h"

#include <pcap/pcap.h>
#include <tins/ethernetII.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/loopback.h>
#include <tins/sll.h>

#include <cstring>

namespace kavrel {

namespace {

// Network byte order: 0x08 0x00 gives 0x0800. Callers check the length first.
std::uint16_t Get16(const unsigned char* at) {
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

// The ends of the IP packet at `ip`.
FrameEnds LooseIpEnds(const unsigned char* ip, std::uint32_t length) {
    FrameEnds ends;
    if (length == 0) return ends;
    const int version = ip[0] >> 4;
    std::uint32_t tcp = 0;  // where its TCP header starts; 0: not known
    if (version == 4) {
        // Ten bytes reach the protocol field at offset 9, enough to tell TCP from the rest; the
        // addresses need the full 20.
        if (length < 10) return ends;
        if (ip[9] != 6) {
            ends.kind = FrameEnds::Kind::NotTcp;
            return ends;
        }
        ends.kind = FrameEnds::Kind::Tcp;
        if (length < 20) return ends;
        std::memcpy(ends.from.data(), ip + 12, 4);
        std::memcpy(ends.to.data(), ip + 16, 4);
        ends.addresses = true;
        // The low four bits count 4-byte words, so 0x45 gives 5 * 4 = 20; a result below 20 is
        // damaged and leaves the ports unread.
        const std::uint32_t headerLength = (ip[0] & 0x0Fu) * 4;
        // A later fragment has no TCP header of its own.
        const bool laterFragment = (Get16(ip + 6) & 0x1FFF) != 0;
        if (headerLength >= 20 && !laterFragment) tcp = headerLength;
    } else if (version == 6) {
        if (length < 7) return ends;
        switch (ip[6]) {
            case 6:
                tcp = 40;
                break;
            // Extension headers: what follows them is not read here.
            case 0:
            case 43:
            case 44:
            case 50:
            case 51:
            case 60:
            case 135:
            case 139:
            case 140:
            case 253:
            case 254:
                // `tcp` stays 0, so such a packet counts as Tcp with its addresses but without
                // ports.
                break;
            default:
                ends.kind = FrameEnds::Kind::NotTcp;
                return ends;
        }
        ends.kind = FrameEnds::Kind::Tcp;
        ends.v6 = true;
        if (length < 40) return ends;
        std::memcpy(ends.from.data(), ip + 8, 16);
        std::memcpy(ends.to.data(), ip + 24, 16);
        ends.addresses = true;
    } else {
        return ends;
    }
    // The ports are the first four bytes of the TCP header, so after a 20-byte IPv4 header 24
    // bytes are enough.
    if (tcp != 0 && length >= tcp + 4) {
        ends.fromPort = Get16(ip + tcp);
        ends.toPort = Get16(ip + tcp + 2);
        ends.ports = true;
    }
    return ends;
}

// The ends of a frame whose link header names its payload's type (an EtherType) at
// `type`, the payload following at `payload`.
FrameEnds LooseEthernetEnds(const unsigned char* data, std::uint32_t length, std::uint32_t type,
                            std::uint32_t payload) {
    if (length < type + 2) return FrameEnds{};
    std::uint16_t etherType = Get16(data + type);
    // VLAN tags, one or more.
    while ((etherType == 0x8100 || etherType == 0x88A8 || etherType == 0x9100) &&
           length >= payload + 4) {
        // `payload` points at the tag's two control bytes, with the next EtherType behind them: on
        // Ethernet the inner type is read at 16 and the payload moves from 14 to 18.
        etherType = Get16(data + payload + 2);
        payload += 4;
    }
    if (etherType != 0x0800 && etherType != 0x86DD) {
        FrameEnds ends;
        ends.kind = FrameEnds::Kind::NotTcp;
        return ends;
    }
    if (length < payload) return FrameEnds{};
    return LooseIpEnds(data + payload, length - payload);
}

}  // namespace

// Must list the same types as DecodeFrame's switch, or a type reported as known would decode to
// null.
bool KnownLinkType(int linkType) {
    switch (linkType) {
        case DLT_EN10MB:
        case DLT_LINUX_SLL:
        case DLT_NULL:
        case DLT_LOOP:
        case DLT_RAW:
        case DLT_IPV4:
        case DLT_IPV6:
            return true;
        default:
            return false;
    }
}

std::unique_ptr<Tins::PDU> DecodeIpFrame(const unsigned char* data, std::uint32_t length) {
    if (length == 0) return nullptr;
    if ((data[0] >> 4) == 6) return std::make_unique<Tins::IPv6>(data, length);
    return std::make_unique<Tins::IP>(data, length);
}

std::unique_ptr<Tins::PDU> DecodeFrame(int linkType, const unsigned char* data,
                                       std::uint32_t length) {
    switch (linkType) {
        case DLT_EN10MB:
            return std::make_unique<Tins::EthernetII>(data, length);
        case DLT_LINUX_SLL:
            return std::make_unique<Tins::SLL>(data, length);
        case DLT_NULL:
        case DLT_LOOP:
            return std::make_unique<Tins::Loopback>(data, length);
        case DLT_RAW:
        case DLT_IPV4:
        case DLT_IPV6:
            return DecodeIpFrame(data, length);
        default:
            return nullptr;
    }
}

FrameEnds LooseEndsOf(int linkType, const unsigned char* data, std::uint32_t length) {
    switch (linkType) {
        case DLT_EN10MB:
            return LooseEthernetEnds(data, length, 12, 14);
        case DLT_LINUX_SLL:
            return LooseEthernetEnds(data, length, 14, 16);
        case DLT_NULL:
        case DLT_LOOP:
            // The 4-byte address family is skipped unread, since the IP version nibble decides.
            return length < 4 ? FrameEnds{} : LooseIpEnds(data + 4, length - 4);
        default:
            // Raw IP, and also any link type KnownLinkType refuses, is read as starting with the
            // IP header.
            return LooseIpEnds(data, length);
    }
}

}  // namespace kavrel
