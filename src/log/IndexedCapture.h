#pragma once
// A capture file (pcap or pcapng, read through libpcap) of any size, read packet by packet
// and never held whole: its data lines (see CaptureReader.h for what a packet's line is)
// given one at a time as they are read, an index of where they are in the file (the offset
// of every kIndexStep-th line's packet, so the index is a small part of the file), a line
// fetched again by its number, and the file's TCP and UDP conversations with their packets
// and bytes each way.
//
// The file is read as far as it is whole: a capture cut inside a packet, or damaged there,
// gives its lines before that packet and a fault that says which packet, at which byte,
// and why in libpcap's words. A file that grows while read (a capture the relay is still
// writing) is read as it was when opened (Reason::Grew says so).
//
// One thread at a time; `stop` may be set from another thread to end a scan early.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/FileReadFault.h"
#include "log/IndexedDayFile.h"
#include "log/LogLine.h"

struct pcap;
struct pcap_pkthdr;

namespace kavrel {

struct CaptureCounts {
    std::uint64_t packets = 0;       // every packet of the file
    std::uint64_t dataSegments = 0;  // those that gave a line
    std::uint64_t relayed = 0;       // of them, lines of a connection the relay captured
    std::uint64_t unreadable = 0;    // packets left out: libtins could not take them apart
};

// One TCP or UDP conversation of a capture: its two ends, the lower one as `a`, and what
// went each way: [0] from a to b, [1] from b to a.
struct CaptureConversation {
    bool udp = false;
    std::string a, b;  // addresses, as libtins writes them
    std::uint16_t aPort = 0, bPort = 0;
    std::uint64_t packets[2] = {0, 0};
    std::uint64_t bytes[2] = {0, 0};  // of the frames, as captured on the wire
    std::uint64_t data[2] = {0, 0};   // of the TCP or UDP payload
};

class IndexedCapture {
  public:
    static constexpr std::uint64_t kIndexStep = 64;

    IndexedCapture();
    ~IndexedCapture();
    IndexedCapture(const IndexedCapture&) = delete;
    IndexedCapture& operator=(const IndexedCapture&) = delete;

    // Opens the file and reads its header; no packet is read yet.
    FileReadFault Open(const std::string& path);

    // Reads the whole file (as it was when opened), packet by packet, indexing its lines and
    // counting its conversations; `found` (may be empty) is given each line `filter` takes
    // with its number (from 1) and returns false to end the reading. `progress` (may be
    // empty) is told the bytes read now and then. The fault is also kept.
    using Found = std::function<bool(std::uint64_t, const LogLine&)>;
    FileReadFault Filter(const DayFileFilter& filter, const Found& found,
                         const std::atomic<bool>* stop = nullptr,
                         const std::function<void(std::uint64_t)>& progress = {});
    FileReadFault Index(const std::atomic<bool>* stop = nullptr,
                        const std::function<void(std::uint64_t)>& progress = {}) {
        return Filter({}, {}, stop, progress);
    }

    // Line `number` (from 1) of the part read so far; false when there is none or it cannot
    // be read. Not while Filter runs.
    bool Line(std::uint64_t number, LogLine& out);

    // What a reader needs to read lines the index's thread has read: where they are and who
    // was whose peer. A view takes them as they are indexed (see IndexedSoFar).
    struct PeerMark;
    struct Growth {
        std::uint64_t lines = 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> starts;
        std::vector<PeerMark> peers;
    };
    // For a view while the index is built on another thread: called from Filter's
    // `progress`, adds to `growth` what was indexed since the last call (the first call all
    // of it), and from then on keeps the peers found for the next.
    void IndexedSoFar(Growth& growth);
    // Another reader of the same file (opened, not read) takes what IndexedSoFar gave; its
    // lines can then be read.
    void AddIndexed(Growth&& growth);

    std::uint64_t Lines() const { return lines_; }
    std::uint64_t Size() const { return size_; }
    const CaptureCounts& Counts() const { return counts_; }
    const FileReadFault& Fault() const { return fault_; }
    // The conversations of the part read, in the order their first packets came.
    std::vector<CaptureConversation> Conversations() const;

    // Whether `line` (a capture's line) is one that `filter` takes.
    static bool Takes(const DayFileFilter& filter, const LogLine& line);

    struct Endpoint {
        std::string address;
        std::uint16_t port = 0;
        auto operator<=>(const Endpoint&) const = default;
    };
    using Ends = std::pair<Endpoint, Endpoint>;  // the lower first
    struct Segment;                              // a packet's TCP or UDP part

  private:
    void ForgetIndex();
    // The line of the packet just read, if it gives one; `number` is the packet's.
    std::optional<LogLine> LineOf(const Segment& segment, std::uint64_t packet,
                                  const ::pcap_pkthdr& header, bool scanning);

    std::unique_ptr<pcap, void (*)(pcap*)> pcap_;
    std::FILE* file_ = nullptr;  // pcap_'s, closed with it
    int linkType_ = 0;
    std::uint64_t size_ = 0;       // when opened
    std::uint64_t dataStart_ = 0;  // where the first packet's record begins
    std::uint64_t lines_ = 0;
    // Of lines 1, 1 + kIndexStep, ...: where their packets' records begin, and their
    // packets' numbers.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> starts_;
    CaptureCounts counts_;
    FileReadFault fault_;
    // Which end of a TCP connection is the relay's peer, from each handshake in the file
    // on: the packet of the handshake's answer and the peer (none: not the relay's). A line
    // fetched again is told apart as it was when first read.
    std::map<Ends, std::vector<std::pair<std::uint64_t, std::optional<Endpoint>>>> peers_;
    struct Handshake {
        std::optional<std::uint32_t> clientIsn;
        Endpoint client;
    };
    std::map<Ends, Handshake> handshakes_;
    std::map<std::pair<bool, Ends>, std::size_t> conversationIndex_;
    std::vector<CaptureConversation> conversations_;
    // Handed over by IndexedSoFar: the starts given so far, whether peers are kept for it,
    // and those found since its last call.
    std::size_t startsGiven_ = 0;
    bool handing_ = false;
    std::vector<PeerMark> peerMarks_;
};

struct IndexedCapture::PeerMark {
    Ends ends;
    std::uint64_t packet = 0;
    std::optional<Endpoint> peer;
};

}  // namespace kavrel
