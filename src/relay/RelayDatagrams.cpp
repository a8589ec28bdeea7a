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
// Datagrams a pair's UDP end keeps while its partner connects.
constexpr std::size_t kHeldDatagrams = 64;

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
            const Connection* partner = run_.pairMode ? tunnels_.Partner(*connection) : nullptr;
            if (run_.pairMode && (partner == nullptr || !partner->Open() ||
                                  !OpeningOf(*connection).heldDatagrams.empty())) {
                HoldDatagram(*connection, length);
            } else {
                OnReceived(*connection, length);
            }
        }
    }
}

// A pair's UDP end reads nothing from its own socket until its partner is open (the system
// keeps those datagrams); what the channel's socket heard for it meanwhile waits here, a
// few datagrams at most: beyond them the peer sends faster than a connection opens, and
// they are dropped as a full socket would drop them.
void Relay::HoldDatagram(Connection& connection, int length) {
    std::vector<std::string>& held = OpeningOf(connection).heldDatagrams;
    if (held.size() < kHeldDatagrams) {
        held.emplace_back(reinterpret_cast<const char*>(block_.get()),
                          static_cast<std::size_t>(length));
    }
}

// In order, each as it was received, while the partner takes them; the rest when it has
// taken what it holds.
void Relay::RelayHeldDatagrams(Connection* connection) {
    if (connection == nullptr || !connection->Open() || !connection->Datagrams()) {
        return;
    }
    std::vector<std::string>& held = OpeningOf(*connection).heldDatagrams;
    std::size_t relayed = 0;
    const std::uint64_t id = connection->Id();
    const int n = connection->Channel();
    while (relayed < held.size()) {
        const Connection* partner = tunnels_.Partner(*connection);
        if (partner == nullptr || !partner->Open() || partner->Holding()) break;
        const std::string datagram = std::move(held[relayed++]);
        std::memcpy(block_.get(), datagram.data(), datagram.size());
        OnReceived(*connection, static_cast<int>(datagram.size()));
        if (FindOpen(n, id) != connection) return;  // relaying it closed the pair
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(relayed));
    UpdateReadingOf(connection);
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
