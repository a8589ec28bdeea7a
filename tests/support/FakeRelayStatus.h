#pragma once
// A relay status with known numbers, for the readers of the counters.

#include <vector>

#include "relay/RelayStatus.h"

namespace kavrel::test {

class FakeRelayStatus : public RelayStatus {
  public:
    std::vector<ConnectionStatus> Connections() const override { return connections; }
    ChannelCounters ChannelTotals(int n) const override { return totals[n == 1 ? 0 : 1]; }
    std::vector<std::pair<int, std::uint64_t>> RuleCounts() const override { return rules; }

    std::vector<ConnectionStatus> connections;
    std::vector<std::pair<int, std::uint64_t>> rules;
    ChannelCounters totals[2];
};

// A connection on channel `channel` from 127.0.0.1:`port` that connected `age` ago.
inline ConnectionStatus FakeConnection(std::uint64_t id, int channel, int port,
                                       CounterClock::time_point now,
                                       std::chrono::seconds age = std::chrono::seconds(60)) {
    ConnectionStatus c;
    c.id = id;
    c.channel = channel;
    c.slot = static_cast<int>(id % 100);
    c.peerAddress = "127.0.0.1";
    c.peerPort = port;
    c.counters.connectedSince = now - age;
    return c;
}

}  // namespace kavrel::test
