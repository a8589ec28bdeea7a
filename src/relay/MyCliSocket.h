#pragma once
// One connection of a channel, connected or accepted. Posts WM_RECEIVE_CH1/2 and
// WM_CLOSE_CH1/2 to its owner with its own Id() as the first parameter.

#include "platform/MessageTarget.h"
#include "platform/TcpSocket.h"

namespace kavrel {

class MyCliSocket : public TcpSocket {
  public:
    // `owner` may be null: such a socket posts nothing.
    MyCliSocket(Reactor& reactor, MessageTarget* owner, int channel)
        : TcpSocket(reactor), reactor_(reactor), owner_(owner), channel_(channel) {}
    int Channel() const { return channel_; }

  protected:
    void OnReceive(int error) override;
    void OnConnect(int error) override;
    void OnClose(int error) override;

  private:
    Reactor& reactor_;
    MessageTarget* owner_;
    int channel_;
};

}  // namespace kavrel
