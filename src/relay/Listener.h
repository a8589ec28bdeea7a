#pragma once
// A server channel's listening socket: tells the relay of pending connections, and of its
// end when it can no longer be watched.

#include "relay/ChannelSocket.h"

namespace kavrel {

class Listener : public ChannelSocket {
  public:
    Listener(Reactor& reactor, ConnectionEvents* events, int channel)
        : ChannelSocket(reactor, events, channel) {}

    TcpSocket& Socket() { return socket_; }
    const TcpSocket& Socket() const { return socket_; }

  protected:
    void OnAccept() override {
        if (Events() != nullptr) Events()->OnAccept(*this);
    }
    void OnClose(int /*error*/) override {
        if (Events() != nullptr) Events()->OnListenerLost(*this);
    }
};

}  // namespace kavrel
