#pragma once
// What a user may do to the traffic, asked of the relay alike by the window and by the
// service's control interface: typed bytes sent to a channel or to one connection, and one
// connection closed. Relay carries them out (TypedSends, RelayClosing.cpp) on its own thread.

#include <cstddef>
#include <cstdint>

#include "traffic/ByteNotation.h"

namespace kavrel {

// Where typed bytes go: every open connection of `channel` (as a block from the other
// channel would), or the one connection with id `connection`, of `channel` when it is
// given (1 or 2) and of either otherwise. In pair mode a pair's end is a connection of its
// own: the client's end on the server channel, the upstream's on the client channel.
struct TypedTarget {
    int channel = 0;
    std::uint64_t connection = 0;  // 0: every connection of the channel
};

struct TypedOutcome {
    enum class Kind {
        Sent,               // offered to every receiver: `receivers` took it, `refused` did not
        Malformed,          // `error` says where and why; nothing was sent
        UnknownConnection,  // no open connection has the id (or not on that channel)
        NoReceiver,         // the channel has no open connection, or is no channel
    };
    Kind kind = Kind::NoReceiver;
    NotationError error;
    int receivers = 0;  // took the block: sent, or held behind what they still hold
    // Took none of it, each with its *ER* line: still holding typed bytes sent before, or
    // its send failed (the connection is closed).
    int refused = 0;
    std::size_t length = 0;  // bytes in the block
};

}  // namespace kavrel
