#pragma once
// Whatever the reactor watches a descriptor for: it is told the EPOLL* bits of each report.

#include <cstdint>

namespace kavrel {

class EventHandler {
  public:
    virtual ~EventHandler() = default;
    // Runs on the reactor's thread. The handler may change or end its own watch, and may
    // end the watch of any other handler; it must not destroy itself.
    virtual void HandleEvents(std::uint32_t events) = 0;
    // A change of the watch made during a dispatch reaches the system before the next wait;
    // when the system refuses it then, the watch is out of the set and this is told why.
    virtual void HandleWatchFailure(int error) { (void)error; }
};

}  // namespace kavrel
