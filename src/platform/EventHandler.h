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
};

}  // namespace kavrel
