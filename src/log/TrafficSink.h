#pragma once
// What the relay tells outputs beside the log lines (the capture file): each connection's
// life and the bytes that crossed it, in the order they happened. Connections are named by
// an id that is never reused. Called on the relay's thread; an implementation never waits.

#include <cstddef>
#include <cstdint>

#include "log/LineTime.h"
#include "platform/SocketAddress.h"

namespace kavrel {

class TrafficSink {
  public:
    virtual ~TrafficSink() = default;
    // A connection of `channel` (1 or 2) between its peer and the relay's own address.
    // `accepted`: the peer connected to the relay (a server channel); otherwise the relay
    // connected to the peer.
    virtual void Opened(std::uint64_t connection, int channel, const SocketAddress& peer,
                        const SocketAddress& local, bool accepted) = 0;
    // The same for a connection of datagrams (a UDP channel's): each Received and Sent is
    // one whole datagram, and it has no ends of stream, only its close.
    virtual void OpenedDatagrams(std::uint64_t connection, int channel, const SocketAddress& peer,
                                 const SocketAddress& local, bool accepted) {
        Opened(connection, channel, peer, local, accepted);
    }
    // Bytes the relay read from the peer.
    virtual void Received(std::uint64_t connection, const unsigned char* data,
                          std::size_t length) = 0;
    // The same, read at `at`, the moment the log's lines of the block show too.
    virtual void ReceivedAt(std::uint64_t connection, const unsigned char* data, std::size_t length,
                            const LineTime& at) {
        static_cast<void>(at);
        Received(connection, data, length);
    }
    // Bytes the peer's system took from the relay (part of a block when it took part).
    virtual void Sent(std::uint64_t connection, const unsigned char* data, std::size_t length) = 0;
    // The relay finished sending to the peer (its end of stream went out).
    virtual void SendingEnded(std::uint64_t connection) = 0;
    // The peer finished sending (its end of stream arrived).
    virtual void ReceivingEnded(std::uint64_t connection) = 0;
    // The connection is gone: closed in order, or reset by either side when `reset`.
    virtual void Closed(std::uint64_t connection, bool reset) = 0;
};

}  // namespace kavrel
