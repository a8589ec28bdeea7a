// Pair mode: its opening, and the hand-over of its ends to the tunnels (PairTunnels); the end
// of a peer's stream or connection in hub mode.

#include <cerrno>

#include "log/LogCatalogue.h"
#include "relay/Relay.h"

namespace kavrel {

// Only the server channel opens; the client channel's settings serve every pair, so they
// are locked too. With two servers or two clients nothing opens: the line is on channel 2,
// which leaves channel 1 without a counterpart, with the fields its OpenOk line would show.
Relay::Outcome Relay::OpenPairs() {
    const bool server1 = run_.Of(1).server;
    if (server1 == run_.Of(2).server) {
        const int n = 2;
        const std::string address = server1 ? std::string(kServerAddress) : run_.Of(n).address;
        LogOpenError(n, address, EINVAL, std::string(kPairNeedsServerAndClientText));
        failedChannel_ = n;
        window_.OpenFailed(n);
        return Outcome::Failed;
    }
    const int server = server1 ? 1 : 2;
    WarnUnverified(OtherChannel(server));
    const Outcome outcome = OpenListener(server);
    switch (outcome) {
        case Outcome::Open:
            window_.SetChannelLocked(OtherChannel(server), true);
            window_.SetRunning(true);
            break;
        case Outcome::Pending:
            opening_ = server;  // a listen address being looked up
            window_.SetRunning(true);
            break;
        case Outcome::Failed:
            failedChannel_ = server;
            window_.OpenFailed(server);
            break;
    }
    return outcome;
}

// The listener can no longer be watched: the relay stops, as when a channel cannot be
// opened again.
void Relay::OnListenerLost(Listener& listener) {
    if (GetChannel(listener.Channel()).listener.get() != &listener) {
        return;
    }
    // No *ER* line tells why.
    const int n = listener.Channel();
    whyStopped_ = StopReason{n, kServerAddress, run_.Of(n).port, listener.Socket().LastError(),
                             std::string()};
    CloseChannel(1);
    CloseChannel(2);
    window_.SetRunning(false);
}

void Relay::OnPeerClosed(Connection& connection, int error) {
    // Both directions of an end ended in order: its pair waits for the answers still due.
    if (error == 0 && connection.Transport().EndOfStream() &&
        CloseWaits(connection.Channel(), connection.slot)) {
        return;
    }
    for (TrafficHook* hook : hooks_) hook->OnPeerClosed(connection);
    ConnectionLost(connection.Channel(), connection.slot,
                   Ending{.reset = error != 0, .error = error, .byPeer = true});
}

// The peer of the connection in `slot` closed, reset, or can take no more bytes. A pair's
// tunnel ends with it (a reset going on as a reset).
void Relay::ConnectionLost(int n, int slot, const Ending& ending) {
    if (run_.pairMode) {
        tunnels_.End(n, slot, ending);
        return;
    }
    CloseConnection(n, slot, ending);
    if (run_.Of(n).serial) {
        SerialLost(n, ending);
    } else if (!run_.Of(n).server) {
        ClientLost(n, ending);
    }
}

// One end's peer finished sending; everything it sent has been read already. Its last
// messages are taken through the rules first; a pair's tunnel passes the end on.
void Relay::OnEndOfStream(Connection& end) {
    const int n = end.Channel();
    const std::uint64_t id = end.Id();
    for (TrafficHook* hook : hooks_) hook->OnEndOfStream(end);
    if (FindOpen(n, id) != &end) {
        return;  // relaying its last message closed it
    }
    if (run_.pairMode) {
        tunnels_.EndOfStream(end);
        return;
    }
    // Hub mode hears it only from a connection that rules answer: it closes as at its
    // peer's close, once the answers due to it are out.
    if (!CloseWaits(n, end.slot)) {
        ConnectionLost(n, end.slot, Ending{});
    } else {
        TellStreamEnded(end, false);
    }
}

bool Relay::CloseWaits(int n, int slot) {
    if (run_.pairMode) {
        return tunnels_.KeepsOpen(n, slot);
    }
    Connection* connection = GetChannel(n).connections.At(slot);
    return connection != nullptr && connection->Open() && KeepsOpen(*connection);
}

bool Relay::KeepsOpen(Connection& end) {
    bool keeps = false;
    for (TrafficHook* hook : hooks_) keeps = hook->KeepsOpen(end) || keeps;
    return keeps;
}

void Relay::TellStreamEnded(Connection& end, bool sending) {
    for (TrafficHook* hook : hooks_) hook->OnStreamEnded(end, sending);
}

void Relay::CloseEnd(Connection& end, const Ending& ending) {
    CloseConnection(end.Channel(), end.slot, ending);
}

}  // namespace kavrel
