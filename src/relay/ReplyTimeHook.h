#pragma once
// Reply times: from a whole block sent to a connection's peer to the peer's next block, told
// on that block's Received line and kept in the connection's counters for the status table.

#include "relay/TrafficHook.h"

namespace kavrel {

class ReplyTimeHook final : public TrafficHook {
  public:
    Verdict OnBlock(Connection& source, const std::shared_ptr<const DataBlock>& block,
                    LineFacts& facts) override;
    // With framing on, ReplyPairingHook times each request's reply instead.
    bool HearsBlocks(const RunSettings& run) const override;
    void OnSent(Connection& receiver, const std::shared_ptr<const DataBlock>& block) override;

  private:
    // A whole block went to the peer since its last block came: the next one answers it.
    struct State : HookState {
        bool answerDue = false;
    };
};

}  // namespace kavrel
