#pragma once
// A channel's DECODE=: each message its peers send (as the framing hook cut it) decoded for
// a 解析 line right after its ->受 line. A channel without it takes its usual path.

#include <memory>
#include <string>

#include "relay/RelayCore.h"
#include "relay/TrafficHook.h"

namespace kavrel {

class DecodeHook final : public TrafficHook {
  public:
    explicit DecodeHook(RelayCore& core) : core_(core) {}

    bool HearsBlocks(const RunSettings& run) const override;
    Verdict OnBlock(Connection& source, const std::shared_ptr<const DataBlock>& block,
                    LineFacts& facts) override;

  private:
    RelayCore& core_;
    // The summary of the message being relayed, which its facts point at until its lines
    // are logged (within the call that relays it).
    std::string summary_;
};

}  // namespace kavrel
