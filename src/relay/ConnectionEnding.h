#pragma once
// How a connection ends, for its lines and its socket: passed down to each close it brings
// about (a pair's other end, a serial channel's counterpart, a channel that stops).

#include <string_view>

namespace kavrel {

struct ConnectionEnding {
    bool reset = false;
    int error = 0;             // why a serial channel's device is gone (0: unknown)
    std::string_view fault{};  // the fault that ends it ("CLOSEAFTER=100"); empty: none
    // Its peer closed: a block it leaves held was cancelled by the peer, not by the user.
    bool byPeer = false;
};

}  // namespace kavrel
