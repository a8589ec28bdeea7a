#pragma once
// Small capture files written byte by byte for the readers' tests: raw IPv4 TCP or UDP
// packets in a pcap (nanosecond stamps) or pcapng file, as any capturing program writes them.

#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::test {

struct CapturedPacket {
    std::uint8_t from = 1, to = 2;  // 127.0.0.<from> to 127.0.0.<to>
    std::uint16_t fromPort = 0, toPort = 0;
    std::string payload;
    bool udp = false;
    std::uint8_t flags = 0x18;  // TCP: PSH ACK
    std::uint32_t seq = 1000;
    std::int64_t second = 1706691600;  // 2024-01-31 09:00:00 UTC
    std::uint32_t nanosecond = 0;
};

inline void Put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}
inline void Put32(std::string& out, std::uint32_t v) {
    Put16(out, static_cast<std::uint16_t>(v >> 16));
    Put16(out, static_cast<std::uint16_t>(v));
}
inline void Little32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}
inline void Little16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

// The packet as raw IP (checksums left zero: readers do not check them).
inline std::string IpPacket(const CapturedPacket& p) {
    std::string transport;
    Put16(transport, p.fromPort);
    Put16(transport, p.toPort);
    if (p.udp) {
        Put16(transport, static_cast<std::uint16_t>(8 + p.payload.size()));
        Put16(transport, 0);
    } else {
        Put32(transport, p.seq);
        Put32(transport, 0);
        transport += static_cast<char>(5 << 4);
        transport += static_cast<char>(p.flags);
        Put16(transport, 65535);
        Put32(transport, 0);
    }
    transport += p.payload;
    std::string ip;
    ip += '\x45';
    ip += '\0';
    Put16(ip, static_cast<std::uint16_t>(20 + transport.size()));
    Put32(ip, 0x4000);  // id 0, don't fragment
    ip += '\x40';
    ip += p.udp ? '\x11' : '\x06';
    Put16(ip, 0);
    Put32(ip, 0x7f000000u | p.from);
    Put32(ip, 0x7f000000u | p.to);
    return ip + transport;
}

inline std::string PcapFile(const std::vector<CapturedPacket>& packets) {
    std::string out;
    Little32(out, 0xa1b23c4d);  // nanoseconds
    Little16(out, 2);
    Little16(out, 4);
    Little32(out, 0);
    Little32(out, 0);
    Little32(out, 65535);
    Little32(out, 101);  // raw IP
    for (const CapturedPacket& p : packets) {
        const std::string ip = IpPacket(p);
        Little32(out, static_cast<std::uint32_t>(p.second));
        Little32(out, p.nanosecond);
        Little32(out, static_cast<std::uint32_t>(ip.size()));
        Little32(out, static_cast<std::uint32_t>(ip.size()));
        out += ip;
    }
    return out;
}

inline std::string PcapngFile(const std::vector<CapturedPacket>& packets) {
    std::string out;
    // Section header block.
    Little32(out, 0x0a0d0d0a);
    Little32(out, 28);
    Little32(out, 0x1a2b3c4d);
    Little16(out, 1);
    Little16(out, 0);
    out += std::string(8, '\xff');  // section length unknown
    Little32(out, 28);
    // Interface description block: raw IP, microsecond stamps (the default).
    Little32(out, 1);
    Little32(out, 20);
    Little16(out, 101);
    Little16(out, 0);
    Little32(out, 65535);
    Little32(out, 20);
    for (const CapturedPacket& p : packets) {
        std::string ip = IpPacket(p);
        const std::uint32_t padded = static_cast<std::uint32_t>((ip.size() + 3) / 4 * 4);
        const std::uint32_t length = 32 + padded;
        const std::uint64_t stamp =
            static_cast<std::uint64_t>(p.second) * 1000000 + p.nanosecond / 1000;
        Little32(out, 6);
        Little32(out, length);
        Little32(out, 0);
        Little32(out, static_cast<std::uint32_t>(stamp >> 32));
        Little32(out, static_cast<std::uint32_t>(stamp));
        Little32(out, static_cast<std::uint32_t>(ip.size()));
        Little32(out, static_cast<std::uint32_t>(ip.size()));
        ip.resize(padded, '\0');
        out += ip;
        Little32(out, length);
    }
    return out;
}

}  // namespace kavrel::test
