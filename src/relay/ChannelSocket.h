#pragma once
// What a channel's sockets share: the socket each holds (its transport: TCP, TLS, a serial
// device, UDP or telnet, all one TcpSocket), the channel it belongs to and whom it tells of
// its events. The socket's reports come to the holder, which passes them on with itself.
// Runs on the relay's thread.

#include <cstdint>

#include "platform/TcpSocket.h"
#include "relay/ConnectionEvents.h"

namespace kavrel {

class ChannelSocket : protected SocketEvents {
  public:
    virtual ~ChannelSocket() = default;
    ChannelSocket(const ChannelSocket&) = delete;
    ChannelSocket& operator=(const ChannelSocket&) = delete;

    int Channel() const { return channel_; }
    // Never reused in the reactor's life: safe to name this socket in a queued message.
    std::uint64_t Id() const { return socket_.Id(); }

  protected:
    // `events` may be null: such a socket tells nobody.
    ChannelSocket(Reactor& reactor, ConnectionEvents* events, int channel)
        : socket_(reactor, *this), events_(events), channel_(channel) {}
    ConnectionEvents* Events() const { return events_; }

    // The base's, so that it closes after what its holder keeps about it (timers, a queue).
    TcpSocket socket_;

  private:
    ConnectionEvents* events_;
    int channel_;
};

}  // namespace kavrel
