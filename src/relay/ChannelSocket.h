#pragma once
// What a channel's sockets share: the channel they belong to and whom they tell of their
// events. Runs on the relay's thread.

#include "platform/TcpSocket.h"
#include "relay/ConnectionEvents.h"

namespace kavrel {

class ChannelSocket : public TcpSocket {
  public:
    int Channel() const { return channel_; }

  protected:
    // `events` may be null: such a socket tells nobody.
    ChannelSocket(Reactor& reactor, ConnectionEvents* events, int channel)
        : TcpSocket(reactor), events_(events), channel_(channel) {}
    ConnectionEvents* Events() const { return events_; }

  private:
    ConnectionEvents* events_;
    int channel_;
};

}  // namespace kavrel
