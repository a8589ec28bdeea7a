#pragma once
// The relayed traffic as a capture file that Wireshark and tshark read:
// "<directory>/YYYYMMDD_Duvane.pcap", one per local day beside the day log files, in the
// pcap format with nanosecond stamps and raw IP packets. Each connection of either channel
// appears as a TCP connection between its peer and the relay's own address: the handshake
// when it opens (the side that connected sends the SYN), every block received or sent as
// segments carrying exactly its bytes (split above kMaxTcpPayload) with their sequence and
// acknowledgement numbers, an acknowledgement of each block from the other side, FIN when
// either side ends its stream, RST when the connection is reset. A connection still open
// at midnight, or when the file works again after a failure, is opened anew in the file
// with its current sequence numbers, so each file reads on its own. A connection of
// datagrams (a UDP channel's) is UDP instead: one packet per datagram each way, nothing
// when it opens or closes.
//
// Writes are buffered; the file is flushed when an event comes a second or more after the
// last flush, when a connection closes, on Flush() and when the object is destroyed. The
// owner calls Flush() about once a second (a reactor timer), so a quiet relay leaves
// nothing in the buffer for long.
//
// A file that cannot be opened or written (a full disk) never stops the relay: what did
// not fit is cut off so the file stays readable, one "*ER*" line goes to the log sink given
// (once, until the file works again), and the file is tried again at most once a second.
//
// Use: create it beside the log sink where the relay is made, when [DATA] PCAP=1:
//     CaptureFile capture(logDirectory, clock, log);   // directory of the day files
//     relay gets `capture` as its TrafficSink; a timer calls capture.Flush() every second.
// Thread: the relay's thread only. `clock` and `errors` must outlive the object.

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "log/Clock.h"
#include "log/LogSink.h"
#include "log/TcpPacket.h"
#include "log/TrafficSink.h"

struct pcap;
struct pcap_dumper;

namespace kavrel {

class CaptureFile : public TrafficSink {
  public:
    CaptureFile(std::string directory, const Clock& clock, LogSink& errors);
    ~CaptureFile() override;
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    void Opened(std::uint64_t connection, int channel, const SocketAddress& peer,
                const SocketAddress& local, bool accepted) override;
    void OpenedDatagrams(std::uint64_t connection, int channel, const SocketAddress& peer,
                         const SocketAddress& local, bool accepted) override;
    void Received(std::uint64_t connection, const unsigned char* data, std::size_t length) override;
    void ReceivedAt(std::uint64_t connection, const unsigned char* data, std::size_t length,
                    const LineTime& at) override;
    void Sent(std::uint64_t connection, const unsigned char* data, std::size_t length) override;
    void SendingEnded(std::uint64_t connection) override;
    void ReceivingEnded(std::uint64_t connection) override;
    void Closed(std::uint64_t connection, bool reset) override;

    // Writes what is buffered to the file.
    void Flush();

    // The capture file's path for the given local time; empty when it is too long.
    std::string PathFor(const std::tm& local) const;

    // Writes every day's traffic into the one file `path` instead of a file a day (a day
    // file's lines converted by kavrel-log). Before the first event.
    void WriteTo(std::string path) { fixedPath_ = std::move(path); }

  private:
    struct Connection {
        TcpEndpoint peer;
        TcpEndpoint relay;
        bool peerConnected = false;  // the peer sent the SYN
        std::uint32_t peerNext = 0;  // the peer's next sequence number
        std::uint32_t relayNext = 0;
        bool peerEnded = false;  // FIN sent
        bool relayEnded = false;
        std::uint64_t file = 0;  // the file it was opened in (see file_)
        bool datagrams = false;  // UDP: no sequence, no handshake, no ends
    };

    // Reads the clock (or takes `at`, the event's moment already read) and makes sure the
    // right file is open; false when there is none.
    bool Ready(const LineTime* at = nullptr);
    bool Open(const std::string& path);
    void CloseFile();
    // The file could not be written: cut off what did not fit, tell it once.
    void Failed(int error);
    // Where the last whole packet ends in the open file `fd` of `size` bytes.
    long long WholePacketsEnd(int fd, long long size) const;
    // Writes packet_ as a record stamped now_; a failed write ends the file (Failed).
    void Dump();
    // Writes one segment of `c` as a record (Dump).
    void Write(const Connection& c, bool fromPeer, TcpSegment segment, const unsigned char* data,
               std::size_t length);
    // Writes the handshake of `c`, whose next sequence numbers are already set.
    void Handshake(Connection& c);
    static Connection Ends(const SocketAddress& peer, const SocketAddress& local);
    // Writes one datagram of `c` as a UDP packet (Dump).
    void Datagram(const Connection& c, bool fromPeer, const unsigned char* data,
                  std::size_t length);
    void Segment(Connection& c, bool fromPeer, std::uint8_t flags, const unsigned char* data,
                 std::size_t length);
    void Data(std::uint64_t connection, bool fromPeer, const unsigned char* data,
              std::size_t length, const LineTime* at);
    void Ended(std::uint64_t connection, bool fromPeer);
    Connection* Find(std::uint64_t connection);

    std::string directory_;
    const Clock& clock_;
    LogSink& errors_;
    std::unordered_map<std::uint64_t, Connection> connections_;

    pcap* dead_ = nullptr;  // the format's settings for the dumper
    pcap_dumper* dumper_ = nullptr;
    std::string path_;            // the open file's
    std::uint64_t file_ = 0;      // counts the files opened, so connections know theirs
    long long flushedSize_ = 0;   // the file's size after the last good flush
    long long headerEnd_ = -1;    // where the open file's packets begin
    bool failing_ = false;        // told; quiet until the file works again
    std::int64_t now_ = 0;        // nanoseconds since the epoch, of the current event
    std::int64_t flushedAt_ = 0;  // when the buffer was last flushed
    std::int64_t triedAt_ = -1;   // when opening last failed
    std::uint16_t ipId_ = 0;
    std::vector<unsigned char> packet_;
    std::string fixedPath_;  // see WriteTo
};

}  // namespace kavrel
