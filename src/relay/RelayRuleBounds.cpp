// The bound of the rules' matches: an expression that backtracks without end costs the loop
// about a millisecond a message and matches nothing, with one *ER* line a second naming
// its rule; a rule that reaches the bound on kBoundedInARowOff messages in a row is of no
// use and only costs, so it is switched off with a line (the file keeps ON=1: reading it
// again, or turning the rule on, tries it anew).

#include "relay/Relay.h"

namespace kavrel {

std::optional<RuleHit> Relay::MatchMessage(Connection& source, const unsigned char* bytes,
                                           std::size_t length) {
    return FindRule(rules_, source.Channel(), OtherPresent(source), bytes, length, matchScratch_,
                    [&](std::size_t rule, MatchEnd end) {
                        if (end == MatchEnd::Bounded) {
                            RuleBounded(source, rule);
                        } else {
                            ruleBounds_[rule].inARow = 0;
                        }
                    });
}

void Relay::RuleBounded(const Connection& source, std::size_t rule) {
    RuleBound& bound = ruleBounds_[rule];
    const int number = rules_[rule].number;
    const LogBatch batch(log_);
    if (++bound.inARow >= kBoundedInARowOff) {
        bound = RuleBound{};
        // Only its switch: the rules stay where they are while a message is being matched.
        rules_[rule].on = false;
        LogAbout(LogEntry::SendError, source.Channel(), source,
                 RuleSwitchedOffText(number, kBoundedInARowOff));
        // As SetRuleOn does, once this read is over: the framers start afresh.
        reactor_.Post(this, [this] { PassAllRests(); });
        return;
    }
    const auto now = reactor_.TimerNow();
    if (bound.said && now - *bound.said < std::chrono::seconds(1)) return;
    bound.said = now;
    LogAbout(LogEntry::SendError, source.Channel(), source, RuleBoundedText(number));
}

}  // namespace kavrel
