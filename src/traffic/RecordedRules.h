#pragma once
// A recorded conversation written as automatic answers' rules, for a person to edit: each
// turn of the side that stays (the one Kavrel hears) becomes a rule's MATCH=, the turn of
// the side stood in for that follows it the rule's ANSWER=, with the recorded delay.
//
// Rules match anywhere in a message and the first that matches answers, so a recording
// whose same request got different answers needs editing before it answers as the replay
// does; the rules written say so where it happens.

#include <string>
#include <vector>

#include "traffic/RecordedConversation.h"

namespace kavrel {

struct RulesFromRecording {
    std::string text;  // the rules file's text, code page 932, [RULE1] on
    int rules = 0;
};

// `standIn`: the side whose turns become answers; `channel`: where the other side's
// messages arrive; `recordedTiming`: DELAY= as recorded, else none.
RulesFromRecording RecordingAsRules(const std::vector<RecordedTurn>& turns, RecordedSide standIn,
                                    int channel, bool recordedTiming);

// The delay before a turn that answers: from the end of the turn heard before it to the
// start of the answer as recorded, in ms, within the rules' 0 … 600000.
int RecordedDelayMs(const RecordedTurn& heard, const RecordedTurn& answer);

}  // namespace kavrel
