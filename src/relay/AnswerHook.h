#pragma once
// Automatic answers: a connection's bytes cut into messages, each matched against the rules,
// and a hit's answer sent back to its sender after the rule's delay, as typed bytes go
// (TypedSends). With no rule on, every block takes its usual path.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "relay/RelayCore.h"
#include "relay/TrafficHook.h"
#include "relay/TypedSends.h"
#include "traffic/AnswerRules.h"
#include "traffic/MessageFraming.h"

namespace kavrel {

class AnswerHook final : public TrafficHook {
  public:
    // A rule whose expression reaches the bound of a match on this many messages in a row
    // is switched off (AnswerBounds.cpp).
    static constexpr int kBoundedInARowOff = 10;

    AnswerHook(RelayCore& core, TypedSends& typed) : core_(core), typed_(typed) {}
    ~AnswerHook() override;

    void SetRules(std::vector<AnswerRule> rules);
    const std::vector<AnswerRule>& Rules() const { return rules_; }
    bool SetRuleOn(std::size_t index, bool on);
    const std::vector<std::uint64_t>& Hits() const { return hits_; }

    Verdict OnBlock(Connection& source, const std::shared_ptr<const DataBlock>& block,
                    LineFacts& facts) override;
    void OnEndOfStream(Connection& connection) override;
    void OnPeerClosed(Connection& connection) override;
    void OnOpened(Connection& connection, bool accepted) override;

  private:
    struct State;
    bool Answers(int n) const;
    bool Answers(int n, bool refusedToo) const;
    // A channel with FRAME= of its own hands the rules its messages (FramingHook): they
    // take each as it comes. Rules whose FRAME= differs from the channel's are refused.
    bool ChannelFrames(int n) const;
    bool Refused(int n) const;
    Framing RulesFraming(int n) const;
    bool HoldsMessages(int n) const;
    Verdict ReceiveMessages(Connection& source, const std::shared_ptr<const DataBlock>& block,
                            const LineFacts& facts);
    void TakeMessage(Connection& source, const Message& message, bool holds,
                     const LineFacts& facts = {});
    void OnIdleGap(int n, std::uint64_t id);
    void PassRest(Connection& connection);
    void PassAllRests();
    void ScheduleAnswer(Connection& source, const RuleHit& hit);
    // AnswerBounds.cpp: the rules' match of a message, each under the bound, with the lines
    // of the matches that reached it.
    std::optional<RuleHit> MatchMessage(Connection& source, const unsigned char* bytes,
                                        std::size_t length);
    void RuleBounded(const Connection& source, std::size_t rule);

    RelayCore& core_;
    TypedSends& typed_;
    std::vector<AnswerRule> rules_;
    std::vector<std::uint64_t> hits_;
    MatchScratch matchScratch_;
    // Per rule: its messages in a row whose match reached the bound, and when one was last
    // said (at most one line a second).
    struct RuleBound {
        int inARow = 0;
        std::optional<std::chrono::steady_clock::time_point> said;
    };
    std::vector<RuleBound> bounds_;
};

}  // namespace kavrel
