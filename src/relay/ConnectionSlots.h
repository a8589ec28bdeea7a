#pragma once
// The 100 connection slots of a channel, always scanned from slot 0 upward. The slots own
// their connections, and each connection knows its slot; whoever empties a slot closes and
// destroys its connection.

#include <array>
#include <cstdint>
#include <memory>

#include "relay/Connection.h"

namespace kavrel {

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
    }
    std::unique_ptr<Connection> Take(int slot) { return std::move(slots_[slot]); }
    int Held() const;

  private:
    std::array<std::unique_ptr<Connection>, kCount> slots_;
};

}  // namespace kavrel
