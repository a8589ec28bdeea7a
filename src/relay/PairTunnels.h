#pragma once
// Pair mode's routing, beside the hub's fan-out: a tunnel per client. Its two ends are the
// connection the server channel accepted and the one made for it to the client channel's
// address, kept in the same slot of their channels; a block goes only to the other end, and
// an end of stream or a reset passes on to it (RelayPairs.cpp). The tunnels know their ends
// by slot, so an end is in its tunnel exactly while its channel holds it.

#include <array>
#include <string>
#include <string_view>

#include "relay/Connection.h"
#include "relay/ConnectionSlots.h"

namespace kavrel {

class PairTunnels {
  public:
    PairTunnels(const ConnectionSlots& channel1, const ConnectionSlots& channel2)
        : slots_{&channel1, &channel2} {}

    // The first slot free in both channels: a tunnel's ends share their slot number.
    int FreeSlot() const;
    // The upstream end was put in its slot: the tunnel starts afresh. With `clientInLines`
    // ([RELAY] PAIRPEER=1) its lines carry its client's "address:port" after their port.
    void Join(const Connection& upstream, bool clientInLines);
    // The other end, while there is one.
    Connection* Partner(const Connection& end) const {
        return slots_[end.Channel() == 1 ? 1 : 0]->At(end.slot);
    }
    // An upstream end's client for its lines, while its channel holds it; empty otherwise.
    std::string_view ClientOf(const Connection& end) const;
    // An end's peer finished sending while `receiver` still held bytes for its own peer: the
    // end of stream passes on once they are out (TakeEndWhenSent).
    void EndWhenSent(const Connection& receiver) {
        Of(receiver).endWhenSent[Side(receiver)] = true;
    }
    bool TakeEndWhenSent(const Connection& receiver);
    // The end's channel let it go.
    void Leave(const Connection& end);

  private:
    struct Tunnel {
        std::string client;
        bool endWhenSent[2] = {false, false};
    };
    static int Side(const Connection& end) { return end.Channel() - 1; }
    Tunnel& Of(const Connection& end) { return tunnels_[static_cast<std::size_t>(end.slot)]; }

    std::array<const ConnectionSlots*, 2> slots_;
    std::array<Tunnel, ConnectionSlots::kCount> tunnels_;
};

}  // namespace kavrel
