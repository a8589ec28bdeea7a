#pragma once
// Connections closed in order: each has shut its sending side, and what its peer still sends
// is read and dropped until the peer's end of stream or kLimit, then the descriptor is
// closed. A peer that was still sending would otherwise get a reset for every byte left
// unread instead of the orderly end it expects.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/EventHandler.h"

namespace kavrel {

class Reactor;

class LingeringCloses {
  public:
    static constexpr std::chrono::milliseconds kLimit{1000};

    explicit LingeringCloses(Reactor& reactor) : reactor_(reactor) {}
    // Closes every descriptor still lingering.
    ~LingeringCloses();
    LingeringCloses(const LingeringCloses&) = delete;
    LingeringCloses& operator=(const LingeringCloses&) = delete;

    // Takes over `fd`, whose sending side the caller has shut.
    void Take(int fd);
    std::size_t Count() const { return lingering_.size(); }

  private:
    struct Lingering : EventHandler {
        LingeringCloses* owner = nullptr;
        int fd = -1;
        std::uint64_t key = 0;
        std::uint64_t timer = 0;
        void HandleEvents(std::uint32_t events) override;
    };

    static bool DrainedToEnd(int fd);
    void End(std::uint64_t key);

    Reactor& reactor_;
    std::map<std::uint64_t, std::unique_ptr<Lingering>> lingering_;
};

}  // namespace kavrel
