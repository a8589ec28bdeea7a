/*
 * Picks the libtins class that parses a frame's outermost header by the capture's link type. The
 * raw IP types carry no link header, so they go on to DecodeIpFrame, which chooses by the first
 * byte instead.
 */
#include "log/CaptureFrame.h"

#include <pcap/pcap.h>
#include <tins/ethernetII.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/loopback.h>
#include <tins/sll.h>

namespace kavrel {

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
    // The high four bits hold the IP version: 0x60 gives 6, 0x45 gives 4. Everything but 6 goes to
    // the IPv4 parser. The empty check has to stay first, since data[0] is read here.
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

}  // namespace kavrel
