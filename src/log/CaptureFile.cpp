#include "log/CaptureFile.h"

#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "log/DayFilePath.h"
#include "log/LogNotices.h"

namespace kavrel {
namespace {

constexpr std::int64_t kSecond = 1000000000;
constexpr std::uint16_t kWindow = 65535;
// The window scale both ends announce: no block can fill a window of 65535 << 14 bytes
// before its acknowledgement, so a reader never sees a full window.
constexpr std::uint8_t kWindowScale = 14;

// A first sequence number per connection and side, as a system would pick one.
std::uint32_t InitialSequence(std::uint64_t connection, int side) {
    const std::uint64_t mixed =
        (connection * 2 + static_cast<std::uint64_t>(side)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::uint32_t>(mixed >> 32);
}

}  // namespace

CaptureFile::CaptureFile(std::string directory, const Clock& clock, LogSink& errors)
    : directory_(std::move(directory)),
      clock_(clock),
      errors_(errors),
      dead_(pcap_open_dead_with_tstamp_precision(DLT_RAW, 65535, PCAP_TSTAMP_PRECISION_NANO)) {}

CaptureFile::~CaptureFile() {
    CloseFile();
    if (dead_ != nullptr) {
        pcap_close(dead_);
    }
}

std::string CaptureFile::PathFor(const std::tm& local) const {
    if (!fixedPath_.empty()) return fixedPath_;
    return DayFilePath(directory_, local, ".pcap");
}

// A connection's two ends, of one family: an IPv4 peer of an IPv6 socket as mapped.
CaptureFile::Connection CaptureFile::Ends(const SocketAddress& peer, const SocketAddress& local) {
    Connection c;
    c.peer = EndpointOf(peer);
    c.relay = EndpointOf(local);
    if (c.peer.ipv6 != c.relay.ipv6) {
        c.peer = AsIpv6(c.peer);
        c.relay = AsIpv6(c.relay);
    }
    return c;
}

void CaptureFile::Opened(std::uint64_t connection, int, const SocketAddress& peer,
                         const SocketAddress& local, bool accepted) {
    Connection c = Ends(peer, local);
    c.peerConnected = accepted;
    c.peerNext = InitialSequence(connection, 0) + 1;  // after the SYN
    c.relayNext = InitialSequence(connection, 1) + 1;
    Connection& held = connections_.insert_or_assign(connection, c).first->second;
    if (Ready() && held.file != file_) {
        Handshake(held);
    }
}

void CaptureFile::OpenedDatagrams(std::uint64_t connection, int, const SocketAddress& peer,
                                  const SocketAddress& local, bool) {
    Connection c = Ends(peer, local);
    c.datagrams = true;
    connections_.insert_or_assign(connection, c);
}

void CaptureFile::Received(std::uint64_t connection, const unsigned char* data,
                           std::size_t length) {
    Data(connection, true, data, length, nullptr);
}

void CaptureFile::ReceivedAt(std::uint64_t connection, const unsigned char* data,
                             std::size_t length, const LineTime& at) {
    Data(connection, true, data, length, &at);
}

void CaptureFile::Sent(std::uint64_t connection, const unsigned char* data, std::size_t length) {
    Data(connection, false, data, length, nullptr);
}

void CaptureFile::SendingEnded(std::uint64_t connection) {
    Ended(connection, false);
}

void CaptureFile::ReceivingEnded(std::uint64_t connection) {
    Ended(connection, true);
}

void CaptureFile::Closed(std::uint64_t connection, bool reset) {
    Connection* c = Find(connection);
    if (c == nullptr) {
        return;
    }
    if (c->datagrams) {
        connections_.erase(connection);
        Flush();
        return;
    }
    if (reset) {
        if (Ready()) {
            Segment(*c, false, kTcpRst | kTcpAck, nullptr, 0);
        }
    } else {
        Ended(connection, false);
        Ended(connection, true);
    }
    connections_.erase(connection);
    Flush();
}

void CaptureFile::Flush() {
    if (dumper_ == nullptr) {
        return;
    }
    errno = 0;
    // A write that failed while the buffer filled leaves only the stream's error flag: the
    // flush after it succeeds with nothing left to write.
    const bool flushed = pcap_dump_flush(dumper_) == 0 && ferror(pcap_dump_file(dumper_)) == 0;
    const int error = errno;
    const long long size = flushed ? pcap_dump_ftell64(dumper_) : -1;
    if (size < 0) {
        Failed(error != 0 ? error : EIO);
        return;
    }
    // Reopened after a failure, the file works again only once it takes bytes.
    if (size > flushedSize_) {
        failing_ = false;
    }
    flushedSize_ = size;
    flushedAt_ = now_;
}

CaptureFile::Connection* CaptureFile::Find(std::uint64_t connection) {
    const auto found = connections_.find(connection);
    return found != connections_.end() ? &found->second : nullptr;
}

bool CaptureFile::Ready(const LineTime* at) {
    std::tm local{};
    if (at != nullptr) {
        local = at->local;
        now_ = at->epochNanoseconds;
    } else if (!clock_.Now(local, now_)) {
        return false;
    }
    if (dead_ == nullptr) {
        return false;
    }
    const std::string path = PathFor(local);
    if (dumper_ != nullptr && path != path_) {
        CloseFile();  // a new day
    }
    if (dumper_ == nullptr) {
        if (triedAt_ >= 0 && now_ - triedAt_ < kSecond) {
            return false;  // the last try failed a moment ago
        }
        if (path.empty()) {
            triedAt_ = now_;
            Failed(ENAMETOOLONG);
            return false;
        }
        if (!Open(path)) {
            return false;
        }
    } else if (now_ - flushedAt_ >= kSecond) {
        Flush();
    }
    return dumper_ != nullptr;
}

bool CaptureFile::Open(const std::string& path) {
    path_ = path;
    errno = 0;
    dumper_ = pcap_dump_open_append(dead_, path.c_str());
    int error = errno;
    if (dumper_ == nullptr && error == ENOENT) {
        // The folder has gone: make it again, as the day file does.
        if (::mkdir(directory_.c_str(), 0755) == 0 || errno == EEXIST) {
            errno = 0;
            dumper_ = pcap_dump_open_append(dead_, path.c_str());
            error = errno;
        } else {
            error = errno;
        }
    }
    if (dumper_ == nullptr) {
        // An existing file of another format gives no system error.
        triedAt_ = now_;
        Failed(error != 0 ? error : EINVAL);
        return false;
    }
    triedAt_ = -1;
    ++file_;
    // What is on the disk already (a new file's header is not flushed yet), and where the
    // packets begin.
    struct stat info;
    flushedSize_ = ::fstat(fileno(pcap_dump_file(dumper_)), &info) == 0 ? info.st_size : 0;
    headerEnd_ = pcap_dump_ftell64(dumper_);
    Flush();
    if (dumper_ == nullptr) {
        return false;
    }
    // Connections already open appear in this file from their current state.
    for (auto& [id, c] : connections_) {
        if (!c.datagrams) Handshake(c);
    }
    return true;
}

void CaptureFile::CloseFile() {
    Flush();
    if (dumper_ != nullptr) {
        pcap_dump_close(dumper_);
        dumper_ = nullptr;
    }
}

void CaptureFile::Failed(int error) {
    if (dumper_ != nullptr) {
        // Cut the file back to its last whole record, or a reader stops at the torn one
        // and the next append could not be read at all.
        const int fd = ::dup(fileno(pcap_dump_file(dumper_)));
        pcap_dump_close(dumper_);
        dumper_ = nullptr;
        if (fd >= 0) {
            struct stat info;
            if (::fstat(fd, &info) == 0 && info.st_size > flushedSize_) {
                static_cast<void>(::ftruncate(fd, WholePacketsEnd(fd, info.st_size)));
            }
            ::close(fd);
        }
        triedAt_ = now_;
    }
    if (!failing_) {
        failing_ = true;
        errors_.AddLogLine(CaptureFailingLine(path_.empty() ? directory_ : path_, error));
    }
}

// The system took part of what the buffer held: behind the last flush come whole packets
// and then a torn one. Their headers tell where each ends.
long long CaptureFile::WholePacketsEnd(int fd, long long size) const {
    if (headerEnd_ < 0 || size < headerEnd_) {
        return flushedSize_;  // not even the file's header is whole
    }
    long long end = std::max(flushedSize_, headerEnd_);
    for (;;) {
        unsigned char header[16];  // seconds, fraction, captured length, length
        if (::pread(fd, header, sizeof header, end) != static_cast<ssize_t>(sizeof header)) {
            return end;
        }
        std::uint32_t captured = 0;
        std::memcpy(&captured, header + 8, sizeof captured);  // the writer's byte order
        const long long next = end + static_cast<long long>(sizeof header) + captured;
        if (next > size) {
            return end;
        }
        end = next;
    }
}

void CaptureFile::Dump() {
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(now_ / kSecond);
    header.ts.tv_usec = static_cast<suseconds_t>(now_ % kSecond);  // nanoseconds here
    header.caplen = header.len = static_cast<bpf_u_int32>(packet_.size());
    errno = 0;
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, packet_.data());
    if (ferror(pcap_dump_file(dumper_)) != 0) {
        const int error = errno;
        Failed(error != 0 ? error : EIO);
    }
}

// Every record is written here: the segment gets the next IP id, and nothing is written
// while no file is open (or it failed during this event).
void CaptureFile::Write(const Connection& c, bool fromPeer, TcpSegment segment,
                        const unsigned char* data, std::size_t length) {
    if (dumper_ == nullptr) {
        return;
    }
    segment.ipId = ipId_++;
    BuildTcpPacket(packet_, fromPeer ? c.peer : c.relay, fromPeer ? c.relay : c.peer, segment, data,
                   length);
    Dump();
}

void CaptureFile::Datagram(const Connection& c, bool fromPeer, const unsigned char* data,
                           std::size_t length) {
    if (dumper_ == nullptr) {
        return;
    }
    BuildUdpPacket(packet_, fromPeer ? c.peer : c.relay, fromPeer ? c.relay : c.peer,
                   UdpCaptureMark(c.peer.port, c.relay.port, fromPeer), data, length);
    Dump();
}

void CaptureFile::Handshake(Connection& c) {
    c.file = file_;
    const bool peerFirst = c.peerConnected;
    TcpSegment syn;
    syn.window = kWindow;
    syn.mss = static_cast<std::uint16_t>(kMaxTcpPayload);
    syn.windowScale = kWindowScale;

    auto write = [this, &c](bool fromPeer, const TcpSegment& segment) {
        Write(c, fromPeer, segment, nullptr, 0);
    };
    const std::uint32_t clientNext = peerFirst ? c.peerNext : c.relayNext;
    const std::uint32_t serverNext = peerFirst ? c.relayNext : c.peerNext;
    syn.flags = kTcpSyn;
    syn.seq = clientNext - 1;
    write(peerFirst, syn);
    syn.flags = kTcpSyn | kTcpAck;
    syn.seq = serverNext - 1;
    syn.ack = clientNext;
    write(!peerFirst, syn);
    TcpSegment ack;
    ack.flags = kTcpAck;
    ack.window = kWindow;
    ack.seq = clientNext;
    ack.ack = serverNext;
    write(peerFirst, ack);
}

void CaptureFile::Segment(Connection& c, bool fromPeer, std::uint8_t flags,
                          const unsigned char* data, std::size_t length) {
    std::uint32_t& next = fromPeer ? c.peerNext : c.relayNext;
    TcpSegment segment;
    segment.seq = next;
    segment.ack = fromPeer ? c.relayNext : c.peerNext;
    segment.flags = flags;
    segment.window = kWindow;
    Write(c, fromPeer, segment, data, length);
    next += static_cast<std::uint32_t>(length) + ((flags & (kTcpSyn | kTcpFin)) != 0 ? 1 : 0);
}

void CaptureFile::Data(std::uint64_t connection, bool fromPeer, const unsigned char* data,
                       std::size_t length, const LineTime* at) {
    Connection* c = Find(connection);
    if (c == nullptr || length == 0) {
        return;
    }
    // Sequence numbers move on also while the file cannot be written, so the connection
    // reads on when it is opened in a file again.
    Ready(at);
    if (c->datagrams) {
        Datagram(*c, fromPeer, data, length);
        return;
    }
    for (std::size_t done = 0; done < length;) {
        const std::size_t part = std::min(length - done, kMaxTcpPayload);
        Segment(*c, fromPeer, kTcpAck | (done + part == length ? kTcpPsh : 0), data + done, part);
        done += part;
    }
    Segment(*c, !fromPeer, kTcpAck, nullptr, 0);  // the other side's acknowledgement
}

void CaptureFile::Ended(std::uint64_t connection, bool fromPeer) {
    Connection* c = Find(connection);
    if (c == nullptr) {
        return;
    }
    bool& ended = fromPeer ? c->peerEnded : c->relayEnded;
    if (ended || c->datagrams) {
        return;
    }
    ended = true;
    Ready();
    Segment(*c, fromPeer, kTcpFin | kTcpAck, nullptr, 0);
    Segment(*c, !fromPeer, kTcpAck, nullptr, 0);
}

}  // namespace kavrel
