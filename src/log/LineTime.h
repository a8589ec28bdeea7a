#pragma once
// The moment a line's event happened, read once from the clock, so that every output of
// the event (the day file, the service's output, the capture file) carries the same time.

#include <cstdint>
#include <ctime>

#include "log/Clock.h"

namespace kavrel {

struct LineTime {
    std::tm local{};
    std::int64_t epochNanoseconds = 0;
};

// Reads `clock` once; false when it cannot tell the time.
inline bool ReadLineTime(const Clock& clock, LineTime& out) {
    return clock.Now(out.local, out.epochNanoseconds);
}

}  // namespace kavrel
