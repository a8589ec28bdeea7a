#pragma once
// The receiver of posted messages: the stand-in for a window's message map.

#include <cstdint>

namespace kavrel {

class MessageTarget {
  public:
    virtual ~MessageTarget() = default;
    // Runs on the reactor's thread, from its dispatch, never inside a blocking socket call.
    virtual void OnMessage(unsigned message, std::uintptr_t first, std::intptr_t second) = 0;
};

}  // namespace kavrel
