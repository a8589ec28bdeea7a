#pragma once
// A channel's listening socket: posts the accept message to its owner on a pending
// connection, and the close message with its Id() when it can no longer be watched.

#include "platform/MessageTarget.h"
#include "platform/TcpSocket.h"

namespace kavrel {

class MySrvSocket : public TcpSocket {
  public:
    // `owner` may be null: such a socket posts nothing.
    MySrvSocket(Reactor& reactor, MessageTarget* owner, int channel)
        : TcpSocket(reactor), reactor_(reactor), owner_(owner), channel_(channel) {}
    int Channel() const { return channel_; }

  protected:
    void OnAccept(int error) override;
    void OnClose(int error) override;

  private:
    Reactor& reactor_;
    MessageTarget* owner_;
    int channel_;
};

}  // namespace kavrel
