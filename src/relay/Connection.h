#pragma once
// One connection of a channel: the client channel's own, or one its listener accepted.
// Posts the receive, close and end-of-stream messages of its channel with its own Id().

#include "relay/ChannelSocket.h"

namespace kavrel {

class Connection : public ChannelSocket {
  public:
    Connection(Reactor& reactor, MessageTarget* owner, int channel)
        : ChannelSocket(reactor, owner, channel) {}

  protected:
    void OnReceive(int error) override;
    void OnClose(int error) override;
    void OnEndOfStream() override;
};

}  // namespace kavrel
