#include "relay/RelayControl.h"

#include "relay/Relay.h"

namespace kavrel {

std::vector<ConnectionStatus> RelayControlOver::Connections() const {
    return relay_.Connections();
}

ChannelCounters RelayControlOver::ChannelTotals(int n) const {
    return relay_.ChannelTotals(n);
}

std::vector<std::pair<int, std::uint64_t>> RelayControlOver::RuleCounts() const {
    return relay_.RuleCounts();
}

TypedOutcome RelayControlOver::SendTyped(const TypedTarget& target, std::string_view utf8,
                                         const TypedForm& form) {
    return relay_.SendTyped(target, utf8, form);
}

bool RelayControlOver::CloseById(std::uint64_t id) {
    return relay_.CloseById(id);
}

void RelayControlOver::SetAnswerRules(std::vector<AnswerRule> rules) {
    relay_.SetAnswerRules(std::move(rules));
}

const std::vector<AnswerRule>& RelayControlOver::AnswerRules() const {
    return relay_.AnswerRules();
}

bool RelayControlOver::SetRuleOn(std::size_t index, bool on) {
    return relay_.SetRuleOn(index, on);
}

const std::vector<std::uint64_t>& RelayControlOver::RuleHits() const {
    return relay_.RuleHits();
}

bool RelayControlOver::SetFaults(int n, const LinkFaults& faults) {
    return relay_.SetFaults(n, faults);
}

const LinkFaults& RelayControlOver::Faults(int n) const {
    return relay_.Faults(n);
}

int RelayControlOver::CloseByFault(int n, bool reset) {
    return relay_.CloseByFault(n, reset);
}

void RelayControlOver::StartReplay(std::vector<RecordedTurn> turns,
                                   const ReplaySettings& settings) {
    relay_.StartReplay(std::move(turns), settings);
}

void RelayControlOver::StopReplay() {
    relay_.StopReplay();
}

const ReplayState* RelayControlOver::Replay() const {
    return relay_.Replay();
}

bool RelayControlOver::StepReplay() {
    return relay_.StepReplay();
}

std::size_t RelayControlOver::ReplayWaiting() const {
    return relay_.ReplayWaiting();
}

RulesFile ApplyRulesFile(RelayControl& relay, LogSink& log, const std::string& path) {
    RulesFile file = LoadRulesFile(path, log);
    relay.SetAnswerRules(file.rules);
    return file;
}

}  // namespace kavrel
