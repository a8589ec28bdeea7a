// The features' registration, and the relay's own calls that reach them.

#include "relay/RelayFeatures.h"

#include "relay/Relay.h"

namespace kavrel {

std::vector<TrafficHook*> RelayFeatures::Register() {
    std::vector<TrafficHook*> hooks = {&replyTimes, &capture, &framing, &pairing, &decode,
                                       &queue,      &faults,  &replay,  &answers, &typed};
    for (std::size_t place = 0; place < hooks.size(); ++place) {
        hooks[place]->Place(place);
    }
    return hooks;
}

TypedOutcome Relay::SendTyped(const TypedTarget& target, std::string_view utf8,
                              const TypedForm& form) {
    const NotationBytes typed = ComposeTyped(utf8, form);
    if (!typed.Ok()) {
        TypedOutcome outcome;
        outcome.kind = TypedOutcome::Kind::Malformed;
        outcome.error = typed.error;
        return outcome;
    }
    return SendTypedBytes(target, typed.bytes.data(), typed.bytes.size());
}

TypedOutcome Relay::SendTypedBytes(const TypedTarget& target, const unsigned char* bytes,
                                   std::size_t length) {
    return features_->typed.Send(target, bytes, length, LogEntry::Typed, std::string_view());
}

void Relay::SetAnswerRules(std::vector<AnswerRule> rules) {
    features_->answers.SetRules(std::move(rules));
}
const std::vector<AnswerRule>& Relay::AnswerRules() const {
    return features_->answers.Rules();
}
bool Relay::SetRuleOn(std::size_t index, bool on) {
    return features_->answers.SetRuleOn(index, on);
}
const std::vector<std::uint64_t>& Relay::RuleHits() const {
    return features_->answers.Hits();
}

std::vector<std::pair<int, std::uint64_t>> Relay::RuleCounts() const {
    const std::vector<AnswerRule>& rules = AnswerRules();
    std::vector<std::pair<int, std::uint64_t>> counts;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        counts.emplace_back(rules[i].number, RuleHits()[i]);
    }
    return counts;
}

void Relay::StartReplay(std::vector<RecordedTurn> turns, const ReplaySettings& settings) {
    features_->replay.Start(std::move(turns), settings);
}
void Relay::StopReplay() {
    features_->replay.Stop();
}
const ReplayState* Relay::Replay() const {
    return features_->replay.State();
}
bool Relay::StepReplay() {
    return features_->replay.Step();
}
std::size_t Relay::ReplayWaiting() const {
    return features_->replay.Waiting();
}

bool Relay::SetFaults(int n, const LinkFaults& faults) {
    return features_->faults.Set(n, faults);
}
const LinkFaults& Relay::Faults(int n) const {
    return features_->faults.Of(n);
}
bool Relay::AnyFault() const {
    return features_->faults.Any();
}
int Relay::CloseByFault(int n, bool reset) {
    return features_->faults.CloseAll(n, reset);
}
void Relay::OnFaultLimit(Connection& connection, bool reset) {
    features_->faults.LimitReached(connection, reset);
}

void Relay::SetTrafficSink(TrafficSink* sink) {
    features_->capture.SetSink(sink);
}

}  // namespace kavrel
