// A UDP server channel: each peer that sends becomes a connection of its own, with a socket
// bound to the channel's port and connected to it, so that the core relays it as any
// connection (its own output queue, reading and flow control); a peer silent both ways for
// UDPIDLE seconds is closed.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "log/LogCatalogue.h"
#include "platform/SystemErrorText.h"
#include "relay/Relay.h"

namespace kavrel {
namespace {

// Datagrams taken per report, so that a flood from many peers cannot starve other sockets.
constexpr int kDatagramsPerReport = 64;
// How often the channel looks for silent peers: UDPIDLE is in whole seconds.
constexpr auto kIdleLook = std::chrono::seconds(1);

// The system gives a peer's address the same way each time.
bool SamePeer(const SocketAddress& a, const SocketAddress& b) {
    return a.Length() == b.Length() && std::memcmp(a.Get(), b.Get(), a.Length()) == 0;
}

}  // namespace

// The first datagram of a new peer is read from the bound socket and relayed as its
// connection's first block; so is any that reached the bound socket before the peer's own
// was connected.
void Relay::OnDatagrams(Listener& listener) {
    const int n = listener.Channel();
    for (int i = 0; i < kDatagramsPerReport; ++i) {
        Channel& channel = GetChannel(n);
        if (channel.listener.get() != &listener || !listener.Socket().Reading()) {
            return;
        }
        SocketAddress from;
        const int length = listener.Socket().ReceiveFrom(block_.get(), kLargestBlock, &from);
        if (length < 0) {
            return;  // none waits (an ICMP error of a peer no longer here is of no one)
        }
        Connection* connection = nullptr;
        for (int slot = 0; slot < ConnectionSlots::kCount && connection == nullptr; ++slot) {
            Connection* c = channel.connections.At(slot);
            if (c != nullptr && SamePeer(c->Peer(), from)) connection = c;
        }
        if (connection == nullptr) {
            if (!DatagramAllowed(n, from.AddressText())) {
                continue;
            }
            auto joined = std::make_unique<Connection>(reactor_, this, n);
            if (!joined->Transport().JoinDatagrams(listener.Socket().Local(), from)) {
                const int error = joined->LastError();
                ++channel.counters.connectFailures;
                FormatLogLine(line_, LogEntry::OpenError, n, from.AddressText(),
                              std::to_string(from.Port()), SystemErrorText(error));
                Log(line_);
                continue;
            }
            Connection& c = *joined;
            AcceptOne(n, std::move(joined));
            if (channel.connections.Find(c.Id()) < 0) {
                continue;  // turned away (a hook, or every slot taken): its line is logged
            }
            connection = &c;
        }
        if (length > 0 && connection->Open()) {
            OnReceived(*connection, length);
        }
    }
}

// A refused peer keeps sending: its refusal is logged once until another peer is refused.
bool Relay::DatagramAllowed(int n, const std::string& peer) {
    Channel& channel = GetChannel(n);
    if (channel.allowedPeers.Allows(peer)) {
        return true;
    }
    ++channel.counters.peersRefused;
    if (channel.refusedDatagramPeer != peer) {
        channel.refusedDatagramPeer = peer;
        FormatLogLine(line_, LogEntry::PeerRefused, n, peer, std::to_string(run_.Of(n).port),
                      kPeerRefusedText);
        Log(line_);
    }
    return false;
}

void Relay::StartIdleWatch(int n) {
    StopIdleWatch(n);
    GetChannel(n).idleTimer = reactor_.StartTimer(kIdleLook, this, [this, n] {
        GetChannel(n).idleTimer = 0;
        OnIdleWatch(n);
    });
}

void Relay::StopIdleWatch(int n) {
    Channel& channel = GetChannel(n);
    if (channel.idleTimer != 0) {
        reactor_.StopTimer(channel.idleTimer);
        channel.idleTimer = 0;
    }
}

// Silence is neither a datagram from the peer nor one sent to it, since its connection
// opened.
void Relay::OnIdleWatch(int n) {
    Channel& channel = GetChannel(n);
    if (!channel.listener) {
        return;
    }
    const auto limit = std::chrono::seconds(run_.Of(n).udpIdle);
    const auto now = CounterClock::now();
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        Connection* c = channel.connections.At(slot);
        if (c == nullptr || !c->Open()) continue;
        const ConnectionCounters& counters = c->counters;
        auto last = counters.connectedSince;
        if (counters.blocksReceived != 0) last = std::max(last, counters.lastReceived);
        if (counters.blocksSent != 0) last = std::max(last, counters.lastSent);
        if (now - last >= limit && !c->Holding()) {
            const LogBatch batch(log_);
            ConnectionLost(n, slot, Ending{});
        }
    }
    StartIdleWatch(n);
}

}  // namespace kavrel
