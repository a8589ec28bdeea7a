#pragma once
// A server channel's listening socket: posts its channel's accept message on a pending
// connection, and the close message with its Id() when it can no longer be watched.

#include "relay/ChannelSocket.h"

namespace kavrel {

class Listener : public ChannelSocket {
  public:
    Listener(Reactor& reactor, MessageTarget* owner, int channel)
        : ChannelSocket(reactor, owner, channel) {}

  protected:
    void OnAccept(int error) override;
    void OnClose(int error) override;
};

}  // namespace kavrel
