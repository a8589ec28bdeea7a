#pragma once
// The relay's counters as a reader sees them: the current connections and each channel's
// totals, copied out on request. The status window and the service's metrics read them
// through here; the relay implements it.

#include <cstdint>
#include <utility>
#include <vector>

#include "relay/RelayCounters.h"

namespace kavrel {

class RelayStatus {
  public:
    virtual ~RelayStatus() = default;
    // The open connections of both channels, channel 1 first, in slot order.
    virtual std::vector<ConnectionStatus> Connections() const = 0;
    // Channel n's (1 or 2) totals since the program started.
    virtual ChannelCounters ChannelTotals(int n) const = 0;
    // The automatic answers' rules: each one's number and how many messages it answered.
    virtual std::vector<std::pair<int, std::uint64_t>> RuleCounts() const { return {}; }
};

}  // namespace kavrel
