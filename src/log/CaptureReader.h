#pragma once
// Reads a capture file (pcap, through libpcap; its packets decoded by libtins) back into
// lines, so captured traffic is searched, filtered, shown byte by byte and exported as the
// live history is. Each TCP segment that carries data becomes one line stamped with the
// packet's time:
// - in a capture the relay wrote, a Received line for what a peer sent and a Sent line for
//   what the relay sent it, with the peer's address and port as the day file has them; the
//   capture does not say which channel a connection belongs to, so the channel shows as
//   "?". Such a connection is known by its handshake: the relay gives its two ends initial
//   sequence numbers a fixed distance apart;
// - in any other capture (or for a connection whose handshake is not in the file), a line
//   "TCP <from address>:<port> > <to address>:<port> " followed by the data.
// Each UDP datagram with data is one line the same way: the relay's own (its IPv4
// identification or IPv6 flow label bears the relay's mark, UdpCaptureMark) as Received or
// Sent, any other as "UDP <from address>:<port> > <to address>:<port> " and its data.
// Packets that are no TCP or UDP data (ARP, handshakes, acknowledgements) are counted only,
// and so are packets libtins cannot take apart: every conversation is shown, as far as its
// packets can be read.
//
// Read whole through IndexedCapture, for ログ表示. A file that cannot be read through gives no
// lines: the fault says where (the packet) and why in libpcap's words. Any thread; `stop` may be
// set from another thread.

#include <atomic>
#include <cstdint>
#include <string>

#include "log/FileReadFault.h"
#include "log/IndexedCapture.h"
#include "log/LogHistory.h"

namespace kavrel {

FileReadFault ReadCaptureFile(const std::string& path, LogHistory& into,
                              CaptureCounts* counts = nullptr,
                              const std::atomic<bool>* stop = nullptr);

}  // namespace kavrel
