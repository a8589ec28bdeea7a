#include "log/CaptureReader.h"

#include <pcap/pcap.h>
#include <sys/stat.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "log/CaptureFrame.h"
#include "log/LogCatalogue.h"
#include "log/TcpPacket.h"

namespace kavrel {
namespace {

constexpr std::uint64_t kStopCheck = 4096;

// The distance between the initial sequence numbers the relay's capture gives a
// connection's relay end and its peer end (the high half of the multiplier it mixes with),
// or one more when the low half carries.
constexpr std::uint32_t kRelaySequenceDistance = 0x9E3779B9u;

struct Endpoint {
    std::string address;
    std::uint16_t port = 0;
    auto operator<=>(const Endpoint&) const = default;
};

struct Segment {
    Endpoint from;
    Endpoint to;
    std::uint32_t seq = 0;
    bool syn = false;
    bool ack = false;
    bool udp = false;        // a UDP datagram, not a TCP segment
    std::uint32_t mark = 0;  // a datagram's IPv4 identification or IPv6 flow label
    std::vector<unsigned char> payload;
};

// The TCP segment or UDP datagram in `packet`, if it holds one libtins can read;
// `unreadable` is set when libtins cannot take the packet apart.
std::optional<Segment> SegmentOf(int linkType, const unsigned char* data, std::uint32_t length,
                                 bool& unreadable) {
    try {
        // A link type the file names but no reader knows is taken as raw IP.
        std::unique_ptr<Tins::PDU> pdu = DecodeFrame(linkType, data, length);
        if (pdu == nullptr) pdu = DecodeIpFrame(data, length);
        if (pdu == nullptr) return std::nullopt;
        const Tins::TCP* tcp = pdu->find_pdu<Tins::TCP>();
        const Tins::UDP* udp = tcp == nullptr ? pdu->find_pdu<Tins::UDP>() : nullptr;
        if (tcp == nullptr && udp == nullptr) return std::nullopt;
        Segment segment;
        if (const Tins::IP* ip = pdu->find_pdu<Tins::IP>()) {
            segment.from.address = ip->src_addr().to_string();
            segment.to.address = ip->dst_addr().to_string();
            segment.mark = ip->id();
        } else if (const Tins::IPv6* ip6 = pdu->find_pdu<Tins::IPv6>()) {
            segment.from.address = ip6->src_addr().to_string();
            segment.to.address = ip6->dst_addr().to_string();
            segment.mark = ip6->flow_label();
        } else {
            return std::nullopt;
        }
        if (udp != nullptr) {
            segment.udp = true;
            segment.from.port = udp->sport();
            segment.to.port = udp->dport();
            if (const Tins::RawPDU* raw = udp->find_pdu<Tins::RawPDU>()) {
                segment.payload.assign(raw->payload().begin(), raw->payload().end());
            }
            return segment;
        }
        segment.from.port = tcp->sport();
        segment.to.port = tcp->dport();
        segment.seq = tcp->seq();
        segment.syn = tcp->get_flag(Tins::TCP::SYN) != 0;
        segment.ack = tcp->get_flag(Tins::TCP::ACK) != 0;
        if (const Tins::RawPDU* raw = tcp->find_pdu<Tins::RawPDU>()) {
            segment.payload.assign(raw->payload().begin(), raw->payload().end());
        }
        return segment;
    } catch (const std::exception&) {
        unreadable = true;
        return std::nullopt;
    }
}

bool LinkTypeKnown(int linkType) {
    return linkType == DLT_EN10MB || linkType == DLT_LINUX_SLL || linkType == DLT_NULL ||
           linkType == DLT_LOOP || linkType == DLT_RAW || linkType == DLT_IPV4 ||
           linkType == DLT_IPV6;
}

// A connection by its two ends, the lower first; `peer` once its handshake shows that the
// relay captured it.
struct Conversation {
    std::optional<std::uint32_t> clientIsn;  // of the SYN's sender
    std::optional<std::uint32_t> serverIsn;
    Endpoint client;
    std::optional<Endpoint> peer;
};

LineStamp StampOf(const pcap_pkthdr& header) {
    LineStamp stamp;
    const std::time_t seconds = header.ts.tv_sec;
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return stamp;
    stamp.epochNanoseconds = static_cast<std::int64_t>(seconds) * 1000000000 +
                             static_cast<std::int64_t>(header.ts.tv_usec);
    stamp.localSecond = (local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec;
    return stamp;
}

// A datagram's line: of the relay's peer when its mark says the relay captured it (it has
// no handshake to tell), or "UDP <from> > <to> " as any other capture's.
LogLine DatagramLine(const Segment& datagram, CaptureCounts& counted, const LineStamp& stamp) {
    std::string head;
    const Endpoint* peer = nullptr;
    bool fromPeer = false;
    if (datagram.mark == UdpCaptureMark(datagram.from.port, datagram.to.port, true)) {
        peer = &datagram.from;
        fromPeer = true;
    } else if (datagram.mark == UdpCaptureMark(datagram.to.port, datagram.from.port, false)) {
        peer = &datagram.to;
    }
    if (peer != nullptr) {
        ++counted.relayed;
        FormatLogLine(head, fromPeer ? LogEntry::Received : LogEntry::Sent, 1, peer->address,
                      std::to_string(peer->port));
        head[5] = '?';  // the channel is not in the capture
    } else {
        head = "UDP " + datagram.from.address + ':' + std::to_string(datagram.from.port) + " > " +
               datagram.to.address + ':' + std::to_string(datagram.to.port) + ' ';
    }
    auto block = std::make_shared<const DataBlock>(datagram.payload.data(), datagram.payload.size(),
                                                   DisplayStyle::Cp932Text);
    return LogLine(std::move(head), std::move(block), stamp);
}

struct PcapCloser {
    void operator()(pcap_t* pcap) const { pcap_close(pcap); }
};

}  // namespace

FileReadFault ReadCaptureFile(const std::string& path, LogHistory& into, CaptureCounts* counts,
                              const std::atomic<bool>* stop) {
    FileReadFault fault;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        fault.reason = FileReadFault::Reason::CannotOpen;
        fault.error = errno;
        return fault;
    }
    fault = FaultOfFileKind(info, kMostReadableFileBytes);
    if (!fault.Ok()) {
        return fault;
    }
    char error[PCAP_ERRBUF_SIZE] = {};
    const std::unique_ptr<pcap_t, PcapCloser> pcap(
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error));
    if (!pcap) {
        fault.reason = FileReadFault::Reason::NotCapture;
        fault.detail = error;
        return fault;
    }
    const int linkType = pcap_datalink(pcap.get());
    if (!LinkTypeKnown(linkType)) {
        fault.reason = FileReadFault::Reason::NotCapture;
        const char* name = pcap_datalink_val_to_name(linkType);
        fault.detail =
            std::string("link type ") + (name != nullptr ? name : std::to_string(linkType));
        return fault;
    }

    CaptureCounts counted;
    std::vector<LogLine> lines;
    std::map<std::pair<Endpoint, Endpoint>, Conversation> conversations;
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const unsigned char* data = nullptr;
        const int result = pcap_next_ex(pcap.get(), &header, &data);
        if (result == PCAP_ERROR_BREAK) break;  // the end of the file
        ++counted.packets;
        if (result != 1) {
            fault.reason = FileReadFault::Reason::CutCapture;
            fault.where = counted.packets;
            fault.detail = pcap_geterr(pcap.get());
            return fault;
        }
        if (counted.packets % kStopCheck == 0 && stop != nullptr && stop->load()) {
            fault.reason = FileReadFault::Reason::Stopped;
            fault.where = counted.packets;
            return fault;
        }
        bool unreadable = false;
        std::optional<Segment> segment = SegmentOf(linkType, data, header->caplen, unreadable);
        if (unreadable) ++counted.unreadable;
        if (!segment) continue;
        if (segment->udp) {
            if (segment->payload.empty()) continue;
            ++counted.dataSegments;
            lines.push_back(DatagramLine(*segment, counted, StampOf(*header)));
            continue;
        }
        const bool fromLower = segment->from < segment->to;
        Conversation& c = conversations[fromLower ? std::pair{segment->from, segment->to}
                                                  : std::pair{segment->to, segment->from}];
        if (segment->syn && !segment->ack) {
            c = Conversation{};  // a new connection between the same ends
            c.clientIsn = segment->seq;
            c.client = segment->from;
        } else if (segment->syn && c.clientIsn && segment->to == c.client) {
            c.serverIsn = segment->seq;
            const std::uint32_t ahead = *c.serverIsn - *c.clientIsn;
            const std::uint32_t behind = *c.clientIsn - *c.serverIsn;
            if (ahead == kRelaySequenceDistance || ahead == kRelaySequenceDistance + 1) {
                c.peer = c.client;  // the relay's end is the server's: the peer connected
            } else if (behind == kRelaySequenceDistance || behind == kRelaySequenceDistance + 1) {
                c.peer = segment->from;
            }
        }
        if (segment->payload.empty()) continue;
        ++counted.dataSegments;
        std::string head;
        if (c.peer) {
            ++counted.relayed;
            const bool fromPeer = segment->from == *c.peer;
            FormatLogLine(head, fromPeer ? LogEntry::Received : LogEntry::Sent, 1, c.peer->address,
                          std::to_string(c.peer->port));
            head[5] = '?';  // the channel is not in the capture
        } else {
            head = "TCP " + segment->from.address + ':' + std::to_string(segment->from.port) +
                   " > " + segment->to.address + ':' + std::to_string(segment->to.port) + ' ';
        }
        auto block = std::make_shared<const DataBlock>(
            segment->payload.data(), segment->payload.size(), DisplayStyle::Cp932Text);
        lines.emplace_back(std::move(head), std::move(block), StampOf(*header));
    }
    for (LogLine& line : lines) {
        into.Append(std::move(line));
    }
    if (counts != nullptr) *counts = counted;
    return fault;
}

}  // namespace kavrel
