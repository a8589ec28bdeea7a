#pragma once
// The 100 connection slots of a channel, always scanned from slot 0 upward. The slots own
// their connections, and each connection knows its slot; whoever empties a slot closes and
// destroys its connection.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/SocketAddress.h"
#include "relay/Connection.h"

namespace kavrel {

// What the core keeps about a slot's connection while it opens: the name's look-up, then the
// addresses still to try, and the time limit of a TLS handshake under way (0s while none).
// Kept from the connection's Put until the slot is given to another; its connection may be
// asked for it until then.
struct ConnectionOpening {
    std::uint64_t lookUp = 0;
    std::vector<SocketAddress> candidates;
    std::size_t nextCandidate = 0;
    std::uint64_t handshakeTimer = 0;
    // A pair's UDP end: the datagrams that came to the channel's socket before its partner
    // was open, relayed in order once it is (at most kHeldDatagrams).
    std::vector<std::string> heldDatagrams;
};

class ConnectionSlots {
  public:
    static constexpr int kCount = 100;

    Connection* At(int slot) const { return slots_[slot].get(); }
    // The slot holding the connection with this id, or -1: a connection is held only
    // while a slot holds that very object.
    int Find(std::uint64_t id) const;
    int FirstEmpty() const;
    void Put(int slot, std::unique_ptr<Connection> connection) {
        connection->slot = slot;
        slots_[slot] = std::move(connection);
        openings_[slot] = ConnectionOpening{};
    }
    ConnectionOpening& OpeningOf(const Connection& connection) {
        return openings_[connection.slot];
    }
    const ConnectionOpening& OpeningOf(const Connection& connection) const {
        return openings_[connection.slot];
    }
    std::unique_ptr<Connection> Take(int slot) {
        openings_[slot].heldDatagrams = {};
        return std::move(slots_[slot]);
    }
    int Held() const;

  private:
    std::array<std::unique_ptr<Connection>, kCount> slots_;
    std::array<ConnectionOpening, kCount> openings_;
};

}  // namespace kavrel
