#pragma once
// What a channel's sockets share: the channel they belong to and the window their
// notifications are posted to. Runs on the window's thread.

#include <cstdint>

#include "platform/MessageTarget.h"
#include "platform/TcpSocket.h"

namespace kavrel {

class ChannelSocket : public TcpSocket {
  public:
    int Channel() const { return channel_; }

  protected:
    // `owner` may be null: such a socket posts nothing.
    ChannelSocket(Reactor& reactor, MessageTarget* owner, int channel)
        : TcpSocket(reactor), owner_(owner), channel_(channel) {}
    // Posts the message meant for this socket's channel.
    void PostToOwner(unsigned forChannel1, unsigned forChannel2, std::uintptr_t first);

  private:
    MessageTarget* owner_;
    int channel_;
};

}  // namespace kavrel
