#pragma once
// A replay: Kavrel stands in for one side of a recorded conversation on one channel
// (ReplayState); what that channel's connections send is heard and not relayed, and each
// recorded answer goes back as typed bytes go (TypedSends).

#include <cstdint>
#include <memory>
#include <vector>

#include "relay/RelayCore.h"
#include "relay/ReplayState.h"
#include "relay/TrafficHook.h"
#include "relay/TypedSends.h"

namespace kavrel {

class ReplayHook final : public TrafficHook {
  public:
    ReplayHook(RelayCore& core, TypedSends& typed);
    ~ReplayHook() override;

    // Replaces a replay under way.
    void Start(std::vector<RecordedTurn> turns, const ReplaySettings& settings);
    void Stop();
    const ReplayState* State() const { return replay_.get(); }
    bool Step();
    std::size_t Waiting() const { return replay_ != nullptr ? replay_->Waiting() : 0; }

    void OnOpened(Connection& connection, bool accepted) override;
    Verdict OnBlock(Connection& source, const std::shared_ptr<const DataBlock>& block,
                    LineFacts& facts) override;
    void OnClosed(Connection& connection, const ConnectionEnding& ending) override;

  private:
    bool Replays(const Connection& connection) const;
    void Pump(std::uint64_t connection);
    void StartTimer(std::uint64_t connection, int delayMs);
    void Due(std::uint64_t connection);
    void SendAnswer(Connection& connection);
    void PiecesHanded(int n, std::uint64_t id);

    RelayCore& core_;
    TypedSends& typed_;
    std::unique_ptr<ReplayState> replay_;
    std::uint64_t run_ = 0;  // counts starts and stops, so a stale timer does nothing
};

}  // namespace kavrel
