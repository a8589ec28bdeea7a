#pragma once
// Everything the windows and the service's control interface do to the relay, and nothing
// else: the connections and counters (RelayStatus), typed bytes, one connection closed,
// the automatic answers' rules, faults and a replay. They hold this, not the Relay, so
// that the window and the HTTP routes act alike and tests can fake it. RelayControlOver is
// the relay's own. Everything runs on the relay's thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/LogSink.h"
#include "relay/LinkFaults.h"
#include "relay/RelayActions.h"
#include "relay/RelayStatus.h"
#include "relay/ReplayState.h"
#include "traffic/AnswerRules.h"
#include "traffic/TypedBytes.h"

namespace kavrel {

class Relay;

class RelayControl : public RelayStatus {
  public:
    // Typed bytes to a channel or one connection, as a relayed block goes.
    virtual TypedOutcome SendTyped(const TypedTarget& target, std::string_view utf8,
                                   const TypedForm& form) = 0;
    // Closes the open connection `id` with its 切断 line; false when there is none.
    virtual bool CloseById(std::uint64_t id) = 0;

    virtual void SetAnswerRules(std::vector<AnswerRule> rules) = 0;
    virtual const std::vector<AnswerRule>& AnswerRules() const = 0;
    // The rule at `index` of AnswerRules() switched on or off; false when there is none.
    virtual bool SetRuleOn(std::size_t index, bool on) = 0;
    // How many messages each rule has answered, in the rules' order.
    virtual const std::vector<std::uint64_t>& RuleHits() const = 0;

    // The faults toward channel n (1 or 2); false when refused, with a line saying why.
    virtual bool SetFaults(int n, const LinkFaults& faults) = 0;
    virtual const LinkFaults& Faults(int n) const = 0;
    // Every connection of channel n closed at once, reset when asked; how many there were.
    virtual int CloseByFault(int n, bool reset) = 0;

    virtual void StartReplay(std::vector<RecordedTurn> turns, const ReplaySettings& settings) = 0;
    virtual void StopReplay() = 0;
    // The replay going on, or nullptr.
    virtual const ReplayState* Replay() const = 0;
    // Sends the answer held for a step; false when none was held.
    virtual bool StepReplay() = 0;
    virtual std::size_t ReplayWaiting() const = 0;
};

// The control over a relay, which must outlive it.
class RelayControlOver final : public RelayControl {
  public:
    explicit RelayControlOver(Relay& relay) : relay_(relay) {}

    std::vector<ConnectionStatus> Connections() const override;
    ChannelCounters ChannelTotals(int n) const override;
    std::vector<std::pair<int, std::uint64_t>> RuleCounts() const override;
    TypedOutcome SendTyped(const TypedTarget& target, std::string_view utf8,
                           const TypedForm& form) override;
    bool CloseById(std::uint64_t id) override;
    void SetAnswerRules(std::vector<AnswerRule> rules) override;
    const std::vector<AnswerRule>& AnswerRules() const override;
    bool SetRuleOn(std::size_t index, bool on) override;
    const std::vector<std::uint64_t>& RuleHits() const override;
    bool SetFaults(int n, const LinkFaults& faults) override;
    const LinkFaults& Faults(int n) const override;
    int CloseByFault(int n, bool reset) override;
    void StartReplay(std::vector<RecordedTurn> turns, const ReplaySettings& settings) override;
    void StopReplay() override;
    const ReplayState* Replay() const override;
    bool StepReplay() override;
    std::size_t ReplayWaiting() const override;

  private:
    Relay& relay_;
};

// The rules file read (LoadRulesFile) and put in place: the window and the service take it
// in alike, so that a file that cannot be read whole leaves every rule off in both.
RulesFile ApplyRulesFile(RelayControl& relay, LogSink& log, const std::string& path);

}  // namespace kavrel
