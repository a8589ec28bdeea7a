#pragma once
// Pair mode's routing, beside the hub's fan-out: a tunnel per client. Its two ends are the
// connection the server channel accepted and the one made for it to the client channel's
// address, kept in the same slot of their channels; a block goes only to the other end, an
// end of stream passes on to it as an end of stream and a reset as a reset, and the tunnel
// ends once both ends have finished or the other end cannot be told. The tunnels know their
// ends by slot, so an end is in its tunnel exactly while its channel holds it; they ask of
// the core only what PairTunnels::Core offers.

#include <array>
#include <string>
#include <string_view>

#include "relay/Connection.h"
#include "relay/ConnectionEnding.h"
#include "relay/ConnectionSlots.h"

namespace kavrel {

class PairTunnels {
  public:
    // What a tunnel asks of the core (Relay implements it): the hooks' word on an end, and
    // an end closed with its line.
    class Core {
      public:
        // Whether a hook still has work for the end (answers due) and closes it itself;
        // every hook is asked.
        virtual bool KeepsOpen(Connection& end) = 0;
        // The hooks hear that one direction of the end ended in order.
        virtual void TellStreamEnded(Connection& end, bool sending) = 0;
        // The end's Closed line, then it is closed (reset with `ending.reset`) and its slot
        // freed.
        virtual void CloseEnd(Connection& end, const ConnectionEnding& ending) = 0;

      protected:
        ~Core() = default;
    };

    PairTunnels(const ConnectionSlots& channel1, const ConnectionSlots& channel2, Core& core)
        : slots_{&channel1, &channel2}, core_(core) {}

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
    // The end's channel let it go.
    void Leave(const Connection& end);

    // The end's peer finished sending; everything it sent has been read and relayed (the
    // hooks have had its last messages), and it is still open.
    void EndOfStream(Connection& end);
    // The last of a block `receiver` held went out: an end of stream that waited for it
    // passes on now.
    void BlockSent(const Connection& receiver) {
        if (!receiver.Holding() && TakeEndWhenSent(receiver)) {
            PassEnd(OtherChannel(receiver), receiver.slot);
        }
    }
    // Whether the end of the tunnel in `slot` of channel n waits for a hook's work on either
    // of its open ends; each end with some closes once it is done.
    bool KeepsOpen(int n, int slot);
    // The tunnel in `slot` ends: the end in channel n, then the other, each with its Closed
    // line and as `ending` says. A reset goes on as a reset, so that the other peer too can
    // tell that data was lost.
    void End(int n, int slot, const ConnectionEnding& ending = {});

  private:
    struct Tunnel {
        std::string client;
        bool endWhenSent[2] = {false, false};
    };
    static int Side(const Connection& end) { return end.Channel() - 1; }
    static int OtherChannel(const Connection& end) { return end.Channel() == 1 ? 2 : 1; }
    Tunnel& Of(const Connection& end) { return tunnels_[static_cast<std::size_t>(end.slot)]; }
    Connection* EndIn(int n, int slot) const { return slots_[n == 1 ? 0 : 1]->At(slot); }
    bool TakeEndWhenSent(const Connection& receiver);
    void PassEnd(int n, int slot);

    std::array<const ConnectionSlots*, 2> slots_;
    Core& core_;
    std::array<Tunnel, ConnectionSlots::kCount> tunnels_;
};

}  // namespace kavrel
