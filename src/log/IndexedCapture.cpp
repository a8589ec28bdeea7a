/*
 * Opens a capture through libpcap, takes packets apart with libtins and turns those with TCP or
 * UDP payload into numbered log lines. Open settles the size and the place of the first record;
 * Filter then walks the packets from there, building the sparse line index, the conversations and
 * the list of relay peers. Line uses that index to read one line again, and IndexedSoFar and
 * AddIndexed carry it to a second reader. Filter and Line move the same file position, so they
 * cannot run at once on one object.
 */
#include "log/IndexedCapture.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <iterator>
#include <utility>

#include "log/CaptureFrame.h"
#include "log/LineFields.h"
#include "log/LogCatalogue.h"
#include "log/TcpPacket.h"

namespace kavrel {
namespace {

// In packets: `stop` and `progress` are looked at on packets 4096, 8192 and so on, so a capture
// with fewer packets is read to its end without either.
constexpr std::uint64_t kStopCheck = 4096;
// The file's buffer: large reads cost little per packet.
constexpr std::size_t kBuffer = std::size_t{1} << 20;

// The distance between the initial sequence numbers the relay's capture gives a
// connection's relay end and its peer end (the high half of the multiplier it mixes with),
// or one more when the low half carries.
constexpr std::uint32_t kRelaySequenceDistance = 0x9E3779B9u;

void ClosePcap(pcap* p) {
    if (p != nullptr) pcap_close(p);
}

// A time that localtime_r cannot convert gives a default stamp instead of a half-filled one.
LineStamp StampOf(const pcap_pkthdr& header) {
    LineStamp stamp;
    const std::time_t seconds = header.ts.tv_sec;
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return stamp;
    // The file is opened with nanosecond stamps: tv_usec holds nanoseconds.
    stamp.epochNanoseconds = static_cast<std::int64_t>(seconds) * 1000000000 +
                             static_cast<std::int64_t>(header.ts.tv_usec);
    // Seconds since local midnight: 13:05:09 gives (13 * 60 + 5) * 60 + 9 = 47109.
    stamp.localSecond = (local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec;
    return stamp;
}

std::string EndText(const IndexedCapture::Endpoint& end) {
    return end.address + ':' + std::to_string(end.port);
}

}  // namespace

// The ends stand as the packet has them, not in the sorted order of Ends. `seq`, `syn` and `ack`
// are filled for TCP alone, and `mark` is compared for datagrams alone.
struct IndexedCapture::Segment {
    Endpoint from;
    Endpoint to;
    std::uint32_t seq = 0;
    bool syn = false;
    bool ack = false;
    bool udp = false;                        // a UDP datagram, not a TCP segment
    std::uint32_t mark = 0;                  // a datagram's IPv4 identification or IPv6 flow label
    const unsigned char* payload = nullptr;  // into the packet libpcap holds
    std::size_t length = 0;
};

namespace {

// The TCP segment or UDP datagram in the packet, if it holds one libtins can read;
// `unreadable` is set when libtins cannot take the packet apart. `pdu` keeps the payload.
bool SegmentOf(int linkType, const unsigned char* data, std::uint32_t length,
               IndexedCapture::Segment& segment, std::unique_ptr<Tins::PDU>& pdu,
               bool& unreadable) {
    try {
        // A link type the file names but no reader knows is taken as raw IP.
        pdu = DecodeFrame(linkType, data, length);
        if (pdu == nullptr) pdu = DecodeIpFrame(data, length);
        if (pdu == nullptr) return false;
        // UDP is looked for only where there is no TCP. A packet with neither is passed over
        // without being counted as unreadable.
        const Tins::TCP* tcp = pdu->find_pdu<Tins::TCP>();
        const Tins::UDP* udp = tcp == nullptr ? pdu->find_pdu<Tins::UDP>() : nullptr;
        if (tcp == nullptr && udp == nullptr) return false;
        if (const Tins::IP* ip = pdu->find_pdu<Tins::IP>()) {
            segment.from.address = ip->src_addr().to_string();
            segment.to.address = ip->dst_addr().to_string();
            segment.mark = ip->id();
        } else if (const Tins::IPv6* ip6 = pdu->find_pdu<Tins::IPv6>()) {
            segment.from.address = ip6->src_addr().to_string();
            segment.to.address = ip6->dst_addr().to_string();
            segment.mark = ip6->flow_label();
        } else {
            return false;
        }
        const Tins::RawPDU* raw = nullptr;
        if (udp != nullptr) {
            segment.udp = true;
            segment.from.port = udp->sport();
            segment.to.port = udp->dport();
            raw = udp->find_pdu<Tins::RawPDU>();
        } else {
            segment.from.port = tcp->sport();
            segment.to.port = tcp->dport();
            segment.seq = tcp->seq();
            segment.syn = tcp->get_flag(Tins::TCP::SYN) != 0;
            segment.ack = tcp->get_flag(Tins::TCP::ACK) != 0;
            raw = tcp->find_pdu<Tins::RawPDU>();
        }
        if (raw != nullptr) {
            // The pointer goes into the RawPDU that `pdu` owns, so the caller must keep `pdu`
            // alive while it uses the segment. Without a RawPDU the payload stays null and the
            // length 0, which gives no line.
            segment.payload = raw->payload().data();
            segment.length = raw->payload().size();
        }
        return true;
    } catch (const std::exception&) {
        // An exception from libtins ends this packet, not the scan. The segment may be partly
        // filled by then, so callers must not use it after false.
        unreadable = true;
        return false;
    }
}

}  // namespace

IndexedCapture::IndexedCapture() : pcap_(nullptr, ClosePcap) {}

IndexedCapture::~IndexedCapture() = default;

// What a reading of the file learnt, and what was handed over of it: read again from the start.
void IndexedCapture::ForgetIndex() {
    // The size, the link type and the start of the data stay as they are: they belong to the open
    // file, not to one reading of it.
    lines_ = 0;
    starts_.clear();
    counts_ = {};
    peers_.clear();
    handshakes_.clear();
    conversationIndex_.clear();
    conversations_.clear();
    startsGiven_ = 0;
    handing_ = false;
    peerMarks_.clear();
}

FileReadFault IndexedCapture::Open(const std::string& path) {
    // Closing the old handle closes its FILE too, so `file_` would dangle if it were not cleared
    // with it.
    pcap_.reset();
    file_ = nullptr;
    fault_ = {};
    ForgetIndex();
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        fault_.reason = FileReadFault::Reason::CannotOpen;
        fault_.error = errno;
        return fault_;
    }
    struct stat info;
    // Asked of the open descriptor, not the path, so the kind and size are those of the very file
    // that will be read.
    if (::fstat(::fileno(file), &info) != 0) {
        fault_.reason = FileReadFault::Reason::CannotRead;
        // Kept before fclose, which may change errno.
        fault_.error = errno;
        std::fclose(file);
        return fault_;
    }
    // The limit is the largest possible value, so size alone refuses no capture: packets are read
    // one by one.
    fault_ = FaultOfFileKind(info, UINT64_MAX);
    if (!fault_.Ok()) {
        std::fclose(file);
        return fault_;
    }
    // This bounds every later scan: Filter takes no packet whose record reaches beyond it, however
    // far the file grows.
    size_ = static_cast<std::uint64_t>(info.st_size);
    (void)std::setvbuf(file, nullptr, _IOFBF, kBuffer);
    (void)::posix_fadvise(::fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL);
    char error[PCAP_ERRBUF_SIZE] = {};
    // libpcap closes the file with the handle; a file it refuses is still ours.
    pcap_.reset(pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, error));
    if (!pcap_) {
        std::fclose(file);
        fault_.reason = FileReadFault::Reason::NotCapture;
        fault_.detail = error;
        return fault_;
    }
    file_ = file;
    linkType_ = pcap_datalink(pcap_.get());
    if (!KnownLinkType(linkType_)) {
        fault_.reason = FileReadFault::Reason::NotCapture;
        const char* name = pcap_datalink_val_to_name(linkType_);
        fault_.detail =
            std::string("link type ") + (name != nullptr ? name : std::to_string(linkType_));
        pcap_.reset();
        file_ = nullptr;
        return fault_;
    }
    // libpcap has read the file's header through this FILE, so the position is now that of the
    // first packet's record. Filter comes back here each time it starts.
    dataStart_ = static_cast<std::uint64_t>(::ftello(file_));
    return fault_;
}

// Gives a value in every case; both callers rely on that and dereference it unchecked, having
// passed over packets without payload. `scanning` is false when a line is fetched again, so that
// it is not counted as relayed twice.
std::optional<LogLine> IndexedCapture::LineOf(const Segment& segment, std::uint64_t packet,
                                              const pcap_pkthdr& header, bool scanning) {
    std::string head;
    const Endpoint* peer = nullptr;
    bool fromPeer = false;
    if (segment.udp) {
        // A datagram of the relay's bears its mark (it has no handshake to tell).
        if (segment.mark == UdpCaptureMark(segment.from.port, segment.to.port, true)) {
            peer = &segment.from;
            fromPeer = true;
        } else if (segment.mark == UdpCaptureMark(segment.to.port, segment.from.port, false)) {
            peer = &segment.to;
        }
    } else {
        const bool fromLower = segment.from < segment.to;
        const Ends ends =
            fromLower ? Ends{segment.from, segment.to} : Ends{segment.to, segment.from};
        const auto known = peers_.find(ends);
        if (known != peers_.end()) {
            // The last handshake at or before this packet.
            const auto& list = known->second;
            // With entries (10, peer), (50, none) and (52, peer), packet 5 comes before the first
            // entry and packet 51 finds none, so both are foreign; packet 60 finds the entry of
            // 52. The search needs the list in packet order.
            auto after = std::upper_bound(
                list.begin(), list.end(), packet,
                [](std::uint64_t p, const auto& entry) { return p < entry.first; });
            if (after != list.begin() && std::prev(after)->second) {
                peer = &*std::prev(after)->second;
                fromPeer = segment.from == *peer;
            }
        }
    }
    if (peer != nullptr) {
        if (scanning) ++counts_.relayed;
        FormatLogLine(head, fromPeer ? LogEntry::Received : LogEntry::Sent, 1, peer->address,
                      std::to_string(peer->port));
        head[5] = '?';  // the channel is not in the capture
    } else {
        // Takes cuts this text apart again by position: four characters of protocol, " > " between
        // the ends and one closing space. Change both together.
        head = (segment.udp ? "UDP " : "TCP ") + EndText(segment.from) + " > " +
               EndText(segment.to) + ' ';
    }
    auto block =
        std::make_shared<const DataBlock>(segment.payload, segment.length, DisplayStyle::Cp932Text);
    return LogLine(std::move(head), std::move(block), StampOf(header));
}

FileReadFault IndexedCapture::Filter(const DayFileFilter& filter, const Found& found,
                                     const std::atomic<bool>* stop,
                                     const std::function<void(std::uint64_t)>& progress) {
    if (!pcap_) return fault_;
    fault_ = {};
    ForgetIndex();
    // An earlier scan or a call of Line may have left the position anywhere. libpcap reads through
    // the same FILE, so moving it moves libpcap as well.
    if (::fseeko(file_, static_cast<off_t>(dataStart_), SEEK_SET) != 0) {
        fault_.reason = FileReadFault::Reason::CannotRead;
        fault_.error = errno;
        return fault_;
    }
    std::uint64_t reported = 0;
    for (;;) {
        // Taken before libpcap reads, so it is where the packet's record begins: the offset that
        // the index and the faults need.
        const auto at = static_cast<std::uint64_t>(::ftello(file_));
        if (at >= size_) {
            // A file still being written ends where the writer was when it was opened.
            struct stat info;
            if (::fstat(::fileno(file_), &info) == 0 &&
                static_cast<std::uint64_t>(info.st_size) > size_) {
                fault_.reason = FileReadFault::Reason::Grew;
                fault_.where = counts_.packets + 1;
                fault_.offset = at;
            }
            break;
        }
        pcap_pkthdr* header = nullptr;
        const unsigned char* data = nullptr;
        const int result = pcap_next_ex(pcap_.get(), &header, &data);
        if (result == PCAP_ERROR_BREAK) break;  // the end of the file
        if (result != 1) {
            fault_.reason = FileReadFault::Reason::CutCapture;
            fault_.where = counts_.packets + 1;
            fault_.offset = at;
            fault_.detail = pcap_geterr(pcap_.get());
            return fault_;
        }
        // The record began within the old size but ended beyond it: it was incomplete when the
        // file was opened. It is left out, hence the number one past those counted.
        if (static_cast<std::uint64_t>(::ftello(file_)) > size_) {
            // The packet was written after the file was opened.
            fault_.reason = FileReadFault::Reason::Grew;
            fault_.where = counts_.packets + 1;
            fault_.offset = at;
            break;
        }
        const std::uint64_t packet = ++counts_.packets;
        if (packet % kStopCheck == 0) {
            if (stop != nullptr && stop->load()) {
                fault_.reason = FileReadFault::Reason::Stopped;
                fault_.where = packet;
                fault_.offset = at;
                return fault_;
            }
            // Called before the current packet is taken apart, so a call of IndexedSoFar from here
            // sees lines and starts that agree. There is no call at the end: what was indexed
            // after the last one needs a further IndexedSoFar.
            if (progress && at - reported >= kBuffer) {
                progress(at);
                reported = at;
            }
        }
        Segment segment;
        std::unique_ptr<Tins::PDU> pdu;
        bool unreadable = false;
        const bool known = SegmentOf(linkType_, data, header->caplen, segment, pdu, unreadable);
        if (unreadable) ++counts_.unreadable;
        if (!known) continue;
        const bool fromLower = segment.from < segment.to;
        Ends ends = fromLower ? Ends{segment.from, segment.to} : Ends{segment.to, segment.from};
        // The protocol is part of the key, so TCP and UDP between the same ends are separate
        // conversations. The value is an index into `conversations_`, which stays right when the
        // vector grows.
        auto [entry, added] =
            conversationIndex_.try_emplace({segment.udp, ends}, conversations_.size());
        if (added) {
            CaptureConversation c;
            c.udp = segment.udp;
            c.a = ends.first.address;
            c.aPort = ends.first.port;
            c.b = ends.second.address;
            c.bPort = ends.second.port;
            conversations_.push_back(std::move(c));
        }
        CaptureConversation& c = conversations_[entry->second];
        // A packet whose two ends are equal is not "from the lower" and counts as way 1.
        const int way = fromLower ? 0 : 1;
        ++c.packets[way];
        // The length on the wire, which may exceed the captured bytes; the payload count below
        // comes from the captured part.
        c.bytes[way] += header->len;
        c.data[way] += segment.length;
        if (!segment.udp) {
            Handshake& h = handshakes_[ends];
            if (segment.syn && !segment.ack) {
                h = Handshake{};  // a new connection between the same ends
                h.clientIsn = segment.seq;
                h.client = segment.from;
                auto& list = peers_[ends];
                // From this packet on the old peer no longer holds, until an answer names one.
                // Nothing is added when the list is empty or already ends in none, so repeated
                // SYNs do not lengthen it.
                if (!list.empty() && list.back().second) {
                    list.emplace_back(packet, std::nullopt);
                    if (handing_) peerMarks_.push_back({ends, packet, std::nullopt});
                }
            } else if (segment.syn && h.clientIsn && segment.to == h.client) {
                // Unsigned differences wrap at 2^32, as sequence numbers do: a client at
                // 0xF0000000 answered with 0x8E3779B9 still gives 0x9E3779B9 ahead.
                const std::uint32_t ahead = segment.seq - *h.clientIsn;
                const std::uint32_t behind = *h.clientIsn - segment.seq;
                std::optional<Endpoint> peer;
                if (ahead == kRelaySequenceDistance || ahead == kRelaySequenceDistance + 1) {
                    peer = h.client;  // the relay's end is the server's: the peer connected
                } else if (behind == kRelaySequenceDistance ||
                           behind == kRelaySequenceDistance + 1) {
                    peer = segment.from;
                }
                if (peer) {
                    if (handing_) peerMarks_.push_back({ends, packet, peer});
                    peers_[ends].emplace_back(packet, std::move(peer));
                }
            }
        }
        // Handshakes and bare acknowledgements have been counted in their conversation by now, but
        // take no line number.
        if (segment.length == 0) continue;
        ++counts_.dataSegments;
        const std::uint64_t number = ++lines_;
        if ((number - 1) % kIndexStep == 0) starts_.emplace_back(at, packet);
        if (!found) {
            // Counted by the filter alone; the relayed lines still counted.
            if (filter.lines.Empty() && filter.address.empty() && filter.from < 0 &&
                filter.to < 0 && filter.fromSecond < 0 && filter.toSecond < 0) {
                if (!segment.udp) {
                    const auto known = peers_.find(ends);
                    // The list may be empty, as a first SYN creates it. Its last entry is the one
                    // LineOf would find, since no later packet has been read yet; the line's text
                    // need not be built for the count.
                    if (known != peers_.end() && !known->second.empty() &&
                        known->second.back().second) {
                        ++counts_.relayed;
                    }
                } else if (segment.mark ==
                               UdpCaptureMark(segment.from.port, segment.to.port, true) ||
                           segment.mark ==
                               UdpCaptureMark(segment.to.port, segment.from.port, false)) {
                    ++counts_.relayed;
                }
                continue;
            }
        }
        std::optional<LogLine> line = LineOf(segment, packet, *header, true);
        // A false from `found` ends the scan without a fault, and the index then reaches no
        // further than this line.
        if (found && Takes(filter, *line) && !found(number, *line)) break;
    }
    return fault_;
}

bool IndexedCapture::Takes(const DayFileFilter& filter, const LogLine& line) {
    if (!filter.TakesStamp(line.Stamp())) return false;
    const std::string_view head = line.Head();
    // Another capture's line names both ends: either may be the peer sought.
    const bool foreign = head.starts_with("TCP ") || head.starts_with("UDP ");
    if (!foreign) {
        // A relayed line names one address, the peer's, so a single comparison is enough.
        if (!filter.address.empty() && ReadLineFields(head).address != filter.address) {
            return false;
        }
        return filter.lines.Matches(line);
    }
    const std::size_t gap = head.find(" > ");
    const std::string_view from = head.substr(4, gap - 4);
    const std::string_view to = head.substr(gap + 3, head.size() - gap - 4);
    // Cut at the last colon, as an IPv6 address has colons of its own.
    auto addressOf = [](std::string_view end) { return end.substr(0, end.rfind(':')); };
    if (!filter.address.empty() && addressOf(from) != filter.address &&
        addressOf(to) != filter.address) {
        return false;
    }
    if (filter.lines.connection.empty()) return filter.lines.Matches(line);
    if (from != filter.lines.connection && to != filter.lines.connection) return false;
    // The connection has been compared with both ends here, so it is cleared in a copy and Matches
    // judges the remaining conditions.
    LogFilter rest = filter.lines;
    rest.connection.clear();
    return rest.Matches(line);
}

bool IndexedCapture::Line(std::uint64_t number, LogLine& out) {
    if (number == 0 || number > lines_ || !pcap_) return false;
    const auto& [offset, firstPacket] = starts_[(number - 1) / kIndexStep];
    if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    std::uint64_t line = (number - 1) / kIndexStep * kIndexStep;
    for (std::uint64_t packet = firstPacket;; ++packet) {
        pcap_pkthdr* header = nullptr;
        const unsigned char* data = nullptr;
        if (pcap_next_ex(pcap_.get(), &header, &data) != 1) return false;
        Segment segment;
        std::unique_ptr<Tins::PDU> pdu;
        bool unreadable = false;
        // Must pass over the same packets as Filter does, or the numbers would drift from those it
        // gave out.
        if (!SegmentOf(linkType_, data, header->caplen, segment, pdu, unreadable) ||
            segment.length == 0) {
            continue;
        }
        if (++line == number) {
            out = *LineOf(segment, packet, *header, false);
            return true;
        }
    }
}

void IndexedCapture::IndexedSoFar(Growth& growth) {
    if (!handing_) {
        // The peers found before the first call, in the order they were.
        std::vector<PeerMark> marks;
        for (const auto& [ends, list] : peers_) {
            for (const auto& [packet, peer] : list) marks.push_back({ends, packet, peer});
        }
        // The map yields the marks by ends, not by time; sorting by packet restores the order in
        // which they were found.
        std::stable_sort(marks.begin(), marks.end(),
                         [](const PeerMark& a, const PeerMark& b) { return a.packet < b.packet; });
        peerMarks_ = std::move(marks);
        handing_ = true;
    }
    growth.starts.insert(growth.starts.end(),
                         starts_.begin() + static_cast<std::ptrdiff_t>(startsGiven_),
                         starts_.end());
    startsGiven_ = starts_.size();
    std::move(peerMarks_.begin(), peerMarks_.end(), std::back_inserter(growth.peers));
    peerMarks_.clear();
    // A total, unlike the starts and peers, which are added to what `growth` already holds.
    growth.lines = lines_;
}

void IndexedCapture::AddIndexed(Growth&& growth) {
    // Growths must be added once each and in the order given: a line's entry is found by its
    // position in `starts_`, and the peer lists must stay in packet order.
    starts_.insert(starts_.end(), growth.starts.begin(), growth.starts.end());
    for (PeerMark& mark : growth.peers) {
        peers_[mark.ends].emplace_back(mark.packet, std::move(mark.peer));
    }
    // Never a line whose place it does not hold.
    lines_ = std::min(growth.lines, starts_.size() * kIndexStep);
}

std::vector<CaptureConversation> IndexedCapture::Conversations() const {
    return conversations_;
}

}  // namespace kavrel
