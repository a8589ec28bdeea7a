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

}  // namespace kavrel
