#include "relay/Connection.h"

#include "relay/Messages.h"

namespace kavrel {

void Connection::OnReceive(int /*error*/) {
    PostToOwner(msg::kReceiveCh1, msg::kReceiveCh2, Id());
}

void Connection::OnClose(int /*error*/) {
    PostToOwner(msg::kCloseCh1, msg::kCloseCh2, Id());
}

void Connection::OnEndOfStream() {
    PostToOwner(msg::kEndOfStreamCh1, msg::kEndOfStreamCh2, Id());
}

}  // namespace kavrel
