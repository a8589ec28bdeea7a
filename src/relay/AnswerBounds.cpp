// The bound of the rules' matches: an expression that backtracks without end costs the loop
// about a millisecond a message and matches nothing, with one *ER* line a second naming
// its rule; a rule that reaches the bound on kBoundedInARowOff messages in a row is of no
// use and only costs, so it is switched off with a line (the file keeps ON=1: reading it
// again, or turning the rule on, tries it anew).

#include "relay/AnswerHook.h"

namespace kavrel {

std::optional<RuleHit> AnswerHook::MatchMessage(Connection& source, const unsigned char* bytes,
                                                std::size_t length) {
    return FindRule(rules_, source.Channel(), core_.OtherPresent(source), bytes, length,
                    matchScratch_, [&](std::size_t rule, MatchEnd end) {
                        if (end == MatchEnd::Bounded) {
                            RuleBounded(source, rule);
                        } else {
                            bounds_[rule].inARow = 0;
                        }
                    });
}

void AnswerHook::RuleBounded(const Connection& source, std::size_t rule) {
    RuleBound& bound = bounds_[rule];
    const int number = rules_[rule].number;
    const LogBatch batch(core_.Lines());
    if (++bound.inARow >= kBoundedInARowOff) {
        bound = RuleBound{};
        // Only its switch: the rules stay where they are while a message is being matched.
        rules_[rule].on = false;
        core_.LogAbout(LogEntry::SendError, source.Channel(), source,
                       RuleSwitchedOffText(number, kBoundedInARowOff));
        // As SetRuleOn does, once this read is over: the framers start afresh.
        core_.Loop().Post(this, [this] { PassAllRests(); });
        return;
    }
    const auto now = core_.Loop().TimerNow();
    if (bound.said && now - *bound.said < std::chrono::seconds(1)) return;
    bound.said = now;
    core_.LogAbout(LogEntry::SendError, source.Channel(), source, RuleBoundedText(number));
}

}  // namespace kavrel
