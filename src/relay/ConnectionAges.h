#pragma once
// Reading a connection's times as a person does: how long ago, which wall-clock instant,
// and whether its waiting bytes have waited long enough to call it stuck. Shared by the
// window's status view and the service's status table, so both mark the same rows.

#include <chrono>
#include <ctime>

#include "relay/RelayCounters.h"

namespace kavrel {

// Bytes held for a peer this long mean the peer has stopped taking them.
inline constexpr std::chrono::seconds kLongWait{3};

inline bool WaitsLong(const ConnectionCounters& counters, CounterClock::time_point now) {
    return counters.bytesWaiting > 0 && counters.waitingSince != CounterClock::time_point{} &&
           now - counters.waitingSince >= kLongWait;
}

// Milliseconds from `then` to `now`; negative for "never" (a default time).
inline long long MillisecondsSince(CounterClock::time_point then, CounterClock::time_point now) {
    if (then == CounterClock::time_point{}) return -1;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
    return ms < 0 ? 0 : ms;
}

// The wall-clock second of a steady instant, given both clocks read at the same moment.
inline std::time_t WallTimeOf(CounterClock::time_point then, CounterClock::time_point now,
                              std::time_t wallNow) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
    return wallNow - static_cast<std::time_t>(seconds);
}

}  // namespace kavrel
