#pragma once
// A channel's FRAME=: its connections' reads cut into messages before the hooks after this
// one hear them, so that each message is relayed and logged as a block of its own (its
// ->受 and 送-> lines). A channel without framing takes its usual path: a read is a block.

#include <cstdint>
#include <memory>

#include "relay/RelayCore.h"
#include "relay/TrafficHook.h"
#include "traffic/MessageFraming.h"

namespace kavrel {

class FramingHook final : public TrafficHook {
  public:
    explicit FramingHook(RelayCore& core) : core_(core) {}
    ~FramingHook() override;

    bool HearsBlocks(const RunSettings& run) const override;
    void OnOpened(Connection& connection, bool accepted) override;
    Verdict OnBlock(Connection& source, const std::shared_ptr<const DataBlock>& block,
                    LineFacts& facts) override;
    void OnEndOfStream(Connection& connection) override;
    void OnPeerClosed(Connection& connection) override;
    void OnClosing(Connection& connection) override;

  private:
    struct State;
    // Each message to the hooks after this one; false once the connection is gone. `read`:
    // the block the messages were cut from when nothing waited before it, else null.
    bool PassMessages(Connection& source, std::vector<Message>& messages,
                      const std::shared_ptr<const DataBlock>& read, const LineFacts& facts);
    bool PassEach(Connection& source, std::vector<Message>& messages,
                  const std::shared_ptr<const DataBlock>& read, const LineFacts& facts);
    void OnIdleGap(int n, std::uint64_t id);
    // What the connection's framer still keeps: an idle gap's message, or for another
    // framing bytes that made no message, which go on as they are.
    void PassRest(Connection& connection);

    RelayCore& core_;
};

}  // namespace kavrel
