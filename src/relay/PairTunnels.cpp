#include "relay/PairTunnels.h"

namespace kavrel {

int PairTunnels::FreeSlot() const {
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        if (slots_[0]->At(slot) == nullptr && slots_[1]->At(slot) == nullptr) {
            return slot;
        }
    }
    return -1;
}

void PairTunnels::Join(const Connection& upstream, bool clientInLines) {
    Tunnel& tunnel = Of(upstream);
    tunnel = Tunnel{};
    const Connection* accepted = Partner(upstream);
    if (clientInLines && accepted != nullptr) {
        tunnel.client = accepted->PeerText() + ":" + std::to_string(accepted->Peer().Port());
    }
}

// Only the upstream end, the one made for the client, has one: the accepted end's lines show
// its own peer.
std::string_view PairTunnels::ClientOf(const Connection& end) const {
    if (end.slot < 0 || slots_[Side(end)]->At(end.slot) != &end) return {};
    return tunnels_[static_cast<std::size_t>(end.slot)].client;
}

void PairTunnels::Leave(const Connection& end) {
    if (end.slot >= 0) Of(end).endWhenSent[Side(end)] = false;
}

bool PairTunnels::TakeEndWhenSent(const Connection& receiver) {
    bool& ends = Of(receiver).endWhenSent[Side(receiver)];
    const bool was = ends;
    ends = false;
    return was;
}

// Its partner's peer is told the same way once the partner holds nothing more for it, and
// the other direction goes on. A peer that closed looks just like one that only finished
// sending: if it is gone, sending to it brings a reset, and that ends the tunnel.
void PairTunnels::EndOfStream(Connection& end) {
    core_.TellStreamEnded(end, false);
    Connection* partner = Partner(end);
    if (partner != nullptr && partner->Holding()) {
        Of(*partner).endWhenSent[Side(*partner)] = true;
        return;
    }
    PassEnd(end.Channel(), end.slot);
}

// The end in `slot` of channel n has finished: its partner's peer gets the end of stream.
// Once both have finished, or when the partner cannot be told, the tunnel ends, after the
// answers still due on either end.
void PairTunnels::PassEnd(int n, int slot) {
    const Connection* end = EndIn(n, slot);
    Connection* partner = end != nullptr ? Partner(*end) : nullptr;
    if (partner == nullptr || partner->Transport().EndOfStream() ||
        !partner->Transport().ShutdownSending()) {
        if (!KeepsOpen(n, slot)) {
            End(n, slot);
        }
        return;
    }
    core_.TellStreamEnded(*partner, true);
}

bool PairTunnels::KeepsOpen(int n, int slot) {
    bool waits = false;
    for (int side : {n, n == 1 ? 2 : 1}) {
        Connection* end = EndIn(side, slot);
        if (end != nullptr && end->Open()) waits = core_.KeepsOpen(*end) || waits;
    }
    return waits;
}

void PairTunnels::End(int n, int slot, const ConnectionEnding& ending) {
    for (int side : {n, n == 1 ? 2 : 1}) {
        if (Connection* end = EndIn(side, slot); end != nullptr) core_.CloseEnd(*end, ending);
    }
}

}  // namespace kavrel
