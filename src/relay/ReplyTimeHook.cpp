#include "relay/ReplyTimeHook.h"

#include <chrono>

#include "relay/ReplyPairingHook.h"

namespace kavrel {

// The core has counted the block already: its moment is the connection's last received.
TrafficHook::Verdict ReplyTimeHook::OnBlock(Connection& source,
                                            const std::shared_ptr<const DataBlock>& /*block*/,
                                            LineFacts& facts) {
    State* state = FindState<State>(source);
    if (state == nullptr || !state->answerDue) return Verdict::Pass;
    ConnectionCounters& counters = source.counters;
    const std::chrono::nanoseconds reply = counters.lastReceived - counters.lastSent;
    facts.reply = reply.count();
    counters.replies.Add(reply);
    state->answerDue = false;
    return Verdict::Pass;
}

bool ReplyTimeHook::HearsBlocks(const RunSettings& run) const {
    return !ReplyPairingHook::Pairs(run);
}

void ReplyTimeHook::OnSent(Connection& receiver,
                           const std::shared_ptr<const DataBlock>& /*block*/) {
    StateOf<State>(receiver).answerDue = true;
}

}  // namespace kavrel
