#pragma once
// [RELAY] QUEUE=1: channel 2's one connection (a device that takes one connection at a time)
// serves the clients of channel 1 one request at a time. Each framed message of a client is
// a request that waits in that client's queue; the clients take turns, the device's next
// message is the reply and goes to its asker alone, and a reply that does not come within
// REPLYTIMEOUT lets the next request go.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "relay/RelayCore.h"
#include "relay/TrafficHook.h"

namespace kavrel {

class QueueHook final : public TrafficHook {
  public:
    explicit QueueHook(RelayCore& core) : core_(core) {}
    ~QueueHook() override;

    bool HearsBlocks(const RunSettings& run) const override;
    void OnOpened(Connection& connection, bool accepted) override;
    Verdict OnBlock(Connection& source, const std::shared_ptr<const DataBlock>& block,
                    LineFacts& facts) override;
    void OnClosing(Connection& connection) override;

    // The requests a client has waiting (not the one the device is answering).
    std::size_t Waiting(std::uint64_t client) const;

  private:
    // The next client's next request to the device, when none is outstanding.
    void SendNext();
    void OnReply(Connection& device, const std::shared_ptr<const DataBlock>& block,
                 const LineFacts& facts);
    void OnNoReply();
    // A block to one connection, as a relayed one goes: false when the send failed.
    bool SendTo(Connection& receiver, const std::shared_ptr<const DataBlock>& block,
                const LineTime* at);
    Connection* Device();

    RelayCore& core_;
    // Each client's requests, by its id; `turns`: the clients with requests, in turn.
    std::map<std::uint64_t, std::deque<std::shared_ptr<const DataBlock>>> queues_;
    std::deque<std::uint64_t> turns_;
    // The request the device is answering: its asker (0: none) and its timer.
    std::uint64_t asker_ = 0;
    bool outstanding_ = false;
    std::uint64_t timer_ = 0;
};

}  // namespace kavrel
