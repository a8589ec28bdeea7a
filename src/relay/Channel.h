#pragma once
// One relay endpoint. Open in server mode while it has a listener; open in client mode while
// it has no listener and slot 0 holds a connection; closed otherwise. In pair mode the client
// channel opens no connection of its own: its slots hold the upstream ends of the pairs, each
// in the slot of its partner on the server channel.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/TlsContext.h"
#include "relay/AllowedPeers.h"
#include "relay/ConnectionSlots.h"
#include "relay/Listener.h"
#include "relay/RelayCounters.h"

namespace kavrel {

struct Channel {
    explicit Channel(int n) : number(n) {}
    int number;
    std::unique_ptr<Listener> listener;
    AllowedPeers allowedPeers;  // a server channel's, read each time it opens
    ConnectionSlots connections;
    // TLS=1: the run's certificates and checks, made when the channel first needs them.
    std::shared_ptr<const TlsContext> tls;

    // A client channel that keeps trying to connect (RETRY): the timer of its pending
    // attempt, and the error text of the outage's last logged failure, so that the same
    // failure is not logged again.
    std::uint64_t retryTimer = 0;  // 0: no attempt pending
    std::string outageError;

    // Why the client channel's connection attempt under way was made.
    enum class Attempt { None, Opening, Reconnect, Retry };
    Attempt attempt = Attempt::None;
    // The listener is paused because the system had no descriptor (or memory) for a
    // connection; logged once until an accept succeeds again.
    bool acceptShortageLogged = false;
    // A server channel whose listen address is a name waits for its look-up.
    std::uint64_t listenLookUp = 0;

    // Receivers of this channel holding part of a block: while any does, the connections
    // that feed them read nothing more.
    int holding = 0;
    // A UDP server channel: the timer of its next look for silent peers, and the last peer
    // it turned away, whose datagrams are then refused without another line each.
    std::uint64_t idleTimer = 0;
    std::string refusedDatagramPeer;
    ChannelCounters counters;
    // A serial channel's line as its device has it now: as the keys say when it opens, then
    // as RFC 2217 clients with control set it.
    SerialLine lineInForce;
};

}  // namespace kavrel
