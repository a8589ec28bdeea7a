#include "relay/MyCliSocket.h"

#include "platform/Reactor.h"
#include "relay/Messages.h"

namespace kavrel {

void MyCliSocket::OnReceive(int /*error*/) {
    if (owner_ != nullptr) {
        reactor_.Post(owner_, channel_ > 1 ? msg::kReceiveCh2 : msg::kReceiveCh1, Id(), 0);
    }
}

// A finished connection attempt shows only as the result of Connect.
void MyCliSocket::OnConnect(int /*error*/) {}

void MyCliSocket::OnClose(int /*error*/) {
    if (owner_ != nullptr) {
        reactor_.Post(owner_, channel_ > 1 ? msg::kCloseCh2 : msg::kCloseCh1, Id(), 0);
    }
}

}  // namespace kavrel
