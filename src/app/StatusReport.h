#pragma once
// The service's answer to a status request: the current connections as an aligned table
// and each channel's totals, as UTF-8 text for a terminal or the journal. Every line
// carries the time stamp of the service's log lines.

#include <ctime>
#include <string>

#include "relay/RelayCounters.h"
#include "relay/RelayStatus.h"

namespace kavrel {

// `now` and `wallNow` are the steady and the wall clock read at the same moment.
std::string StatusReport(const RelayStatus& status, CounterClock::time_point now,
                         std::time_t wallNow);

}  // namespace kavrel
