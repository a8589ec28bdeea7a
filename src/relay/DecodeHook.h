#pragma once
// A channel's DECODE=: each message its peers send (as the framing hook cut it) decoded for
// a 解析 line right after its ->受 line. A channel without it takes its usual path.
//
// A Lua decoder (DECODE=<file>.lua) is loaded as the channels open and runs on the loop, each
// call bounded by its instruction limit; one that fails (at loading or on a message) is
// switched off for its channel with one *ER* line, and the channel relays on undecoded.

#include <memory>
#include <string>

#include "relay/RelayCore.h"
#include "relay/TrafficHook.h"
#include "traffic/LuaDecoder.h"

namespace kavrel {

class DecodeHook final : public TrafficHook {
  public:
    explicit DecodeHook(RelayCore& core) : core_(core) {}

    // A run's channels open: their Lua decoders are loaded afresh.
    void TakeSettings();

    bool HearsBlocks(const RunSettings& run) const override;
    Verdict OnBlock(Connection& source, const std::shared_ptr<const DataBlock>& block,
                    LineFacts& facts) override;

  private:
    void LuaSummary(Connection& source, const std::shared_ptr<const DataBlock>& block,
                    LineFacts& facts);

    RelayCore& core_;
    // The summary of the message being relayed, which its facts point at until its lines
    // are logged (within the call that relays it).
    std::string summary_;
    std::unique_ptr<LuaDecoder> lua_[2];  // by channel; null: none, or switched off
};

}  // namespace kavrel
