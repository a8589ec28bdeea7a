// Automatic answers: a connection's bytes cut into messages, each matched against the rules,
// and a hit's answer sent back to its sender after the rule's delay, as typed bytes go.
//
// Relaying stays as it is unless a MODE=ANSWER rule is on for the channel and messages are
// framed: a matched message must then not go out at all, so the channel's bytes wait in the
// connection's framer until their message has ended (at most kLongestMessage of them; what
// cannot end within that goes on unframed with a line) and each message is relayed as a
// block of its own. Unframed (each block a message), a block is matched before it is
// relayed, so nothing waits.
//
// An answer longer than a typed block goes in pieces of one each, the next once the output
// queue has taken the last, each with its 応答 and 送-> lines (a replay's turn goes the same
// way). A connection with answers due is closed only once they are out: at its peer's end of
// stream (hub mode then hears that end rather than a close) or its pair's end. An answer that
// cannot go has its *ER* line.

#include "relay/AnswerHook.h"

#include <algorithm>

#include "log/LogCatalogue.h"
#include "platform/Cp932.h"
#include "relay/ConnectionSlots.h"

namespace kavrel {

// While rules listen on its channel: a connection's messages' framing, whether the bytes
// it keeps are still unrelayed, and the idle gap's timer (0 while none).
struct AnswerHook::State : HookState {
    std::unique_ptr<MessageFramer> framer;
    bool holds = false;
    std::uint64_t idleTimer = 0;
};

AnswerHook::~AnswerHook() {
    core_.Loop().Forget(this);
}

void AnswerHook::SetRules(std::vector<AnswerRule> rules) {
    rules_ = std::move(rules);
    hits_.assign(rules_.size(), 0);
    bounds_.assign(rules_.size(), {});
    PassAllRests();
}

bool AnswerHook::SetRuleOn(std::size_t index, bool on) {
    if (index >= rules_.size()) return false;
    rules_[index].on = on;
    PassAllRests();
    return true;
}

bool AnswerHook::ChannelFrames(int n) const {
    return core_.Run().Of(n).framing.kind != Framing::Kind::Block;
}

bool AnswerHook::Refused(int n) const {
    if (!ChannelFrames(n)) return false;
    const Framing rules = ChannelFraming(rules_, n);
    return rules.kind != Framing::Kind::Block && !(rules == core_.Run().Of(n).framing);
}

Framing AnswerHook::RulesFraming(int n) const {
    return ChannelFrames(n) ? Framing{} : ChannelFraming(rules_, n);
}

// Refused rules say so on each connection of their channel, where their answers would be
// missed.
void AnswerHook::OnOpened(Connection& connection, bool /*accepted*/) {
    const int n = connection.Channel();
    if (!Answers(n, true) || !Refused(n)) return;
    for (const AnswerRule& rule : rules_) {
        if (rule.on && rule.channel == n) {
            const LogBatch batch(core_.Lines());
            core_.LogAbout(LogEntry::SendError, n, connection,
                           RuleFrameRefusedText(rule.number, rule.frameText));
            return;
        }
    }
}

bool AnswerHook::Answers(int n) const {
    return Answers(n, false);
}

bool AnswerHook::Answers(int n, bool refusedToo) const {
    if (!refusedToo && Refused(n)) return false;
    for (const AnswerRule& rule : rules_) {
        if (rule.on && rule.channel == n) return true;
    }
    return false;
}

bool AnswerHook::HoldsMessages(int n) const {
    if (RulesFraming(n).kind == Framing::Kind::Block) return false;
    for (const AnswerRule& rule : rules_) {
        if (rule.on && rule.channel == n && rule.mode == AnswerRule::Mode::Answer) return true;
    }
    return false;
}

TrafficHook::Verdict AnswerHook::OnBlock(Connection& source,
                                         const std::shared_ptr<const DataBlock>& block,
                                         LineFacts& facts) {
    const State* state = FindState<State>(source);
    if ((state == nullptr || state->framer == nullptr) && !Answers(source.Channel())) {
        return Verdict::Pass;
    }
    return ReceiveMessages(source, block, facts);
}

TrafficHook::Verdict AnswerHook::ReceiveMessages(Connection& source,
                                                 const std::shared_ptr<const DataBlock>& block,
                                                 const LineFacts& facts) {
    const int n = source.Channel();
    if (!Answers(n)) {
        // The rules went off since the last read: what waited goes first.
        PassRest(source);
        return Verdict::Pass;
    }
    // What it sent before its end of stream is still answered before it closes.
    if (!core_.Run().pairMode) source.Transport().ReportEndOfStream(true);
    State& state = StateOf<State>(source);
    if (state.framer == nullptr) {
        state.framer = std::make_unique<MessageFramer>(RulesFraming(n));
        state.holds = HoldsMessages(n);
    }
    const Framing& framing = state.framer->Rule();
    if (framing.kind == Framing::Kind::Block) {
        const auto hit = MatchMessage(source, block->Bytes(), block->Length());
        if (!hit || rules_[hit->rule].mode == AnswerRule::Mode::Relay) {
            // A framed channel's next message of the same read goes behind this one.
            core_.Forward(source, block, facts, ChannelFrames(n));
        } else {
            core_.LogReceivedOnly(source, block, facts);
        }
        if (hit) ScheduleAnswer(source, *hit);
        return Verdict::Consume;
    }
    const bool holds = state.holds;
    if (!holds) core_.Forward(source, block, facts, false);
    std::vector<Message> messages;
    state.framer->Feed(block->Bytes(), block->Length(), messages);
    for (const Message& message : messages) {
        TakeMessage(source, message, holds, facts);
    }
    if (framing.kind == Framing::Kind::Idle) {
        State& kept = StateOf<State>(source);
        core_.Loop().StopTimer(kept.idleTimer);
        kept.idleTimer = 0;
        if (kept.framer != nullptr && kept.framer->Pending() > 0) {
            const std::uint64_t id = source.Id();
            kept.idleTimer = core_.Loop().StartTimer(std::chrono::milliseconds(framing.idleMs),
                                                     this, [this, n, id] { OnIdleGap(n, id); });
        }
    }
    return holds ? Verdict::Hold : Verdict::Consume;
}

// `holds`: the message has not been relayed yet.
void AnswerHook::TakeMessage(Connection& source, const Message& message, bool holds,
                             const LineFacts& facts) {
    const int n = source.Channel();
    std::optional<RuleHit> hit;
    if (message.framed) {
        hit = MatchMessage(source, message.bytes.data(), message.bytes.size());
    } else {
        const LogBatch batch(core_.Lines());
        core_.LogAbout(LogEntry::SendError, n, source,
                       message.junk ? kNotFramedText : kUnframedText);
    }
    if (holds) {
        auto block = std::make_shared<const DataBlock>(message.bytes.data(), message.bytes.size(),
                                                       core_.BlockStyle());
        if (!hit || rules_[hit->rule].mode == AnswerRule::Mode::Relay) {
            core_.Forward(source, block, facts, true);
        } else {
            core_.LogReceivedOnly(source, block, facts);
        }
    }
    if (hit) ScheduleAnswer(source, *hit);
}

void AnswerHook::OnIdleGap(int n, std::uint64_t id) {
    Connection* connection = core_.FindOpen(n, id);
    State* state = connection != nullptr ? FindState<State>(*connection) : nullptr;
    if (state == nullptr || state->framer == nullptr) return;
    state->idleTimer = 0;
    Message message{state->framer->TakeRest(), true};
    if (!message.bytes.empty()) TakeMessage(*connection, message, state->holds);
}

// What a connection's framer still keeps goes on as it is (its peer ended, or the rules
// changed), and the framer starts afresh with the next read.
void AnswerHook::PassRest(Connection& connection) {
    State* state = FindState<State>(connection);
    if (state == nullptr || state->framer == nullptr) return;
    core_.Loop().StopTimer(state->idleTimer);
    state->idleTimer = 0;
    const std::vector<unsigned char> rest = state->framer->TakeRest();
    const bool holds = state->holds;
    state->framer.reset();
    if (holds && !rest.empty() && connection.Open()) {
        core_.Forward(
            connection,
            std::make_shared<const DataBlock>(rest.data(), rest.size(), core_.BlockStyle()),
            LineFacts{}, true);
    }
}

void AnswerHook::OnPeerClosed(Connection& connection) {
    PassRest(connection);
}

// The peer ended its stream: an idle gap's message has ended with it and is taken through
// the rules; what another framing still keeps is no message and goes on as it is.
void AnswerHook::OnEndOfStream(Connection& connection) {
    State* state = FindState<State>(connection);
    if (state != nullptr && state->framer != nullptr &&
        state->framer->Rule().kind == Framing::Kind::Idle) {
        core_.Loop().StopTimer(state->idleTimer);
        state->idleTimer = 0;
        const int n = connection.Channel();
        const std::uint64_t id = connection.Id();
        Message message{state->framer->TakeRest(), true};
        if (!message.bytes.empty()) TakeMessage(connection, message, state->holds);
        if (core_.FindOpen(n, id) != &connection) return;  // relaying it closed a pair
    }
    PassRest(connection);
}

void AnswerHook::PassAllRests() {
    for (int n : {1, 2}) {
        for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
            Connection* connection = core_.At(n, slot);
            if (connection != nullptr) PassRest(*connection);
        }
    }
}

// The answer is made now ($# counts it) and goes after the rule's delay. One that cannot be
// made, or whose timer the system refuses, is not counted and says so.
void AnswerHook::ScheduleAnswer(Connection& source, const RuleHit& hit) {
    const AnswerRule& rule = rules_[hit.rule];
    const int n = source.Channel();
    const std::string label = "[RULE" + std::to_string(rule.number) + "]";
    NotationBytes answer = ComposeAnswer(rule, hit, hits_[hit.rule] + 1);
    const std::uint64_t id = source.Id();
    const std::uint64_t timer =
        !answer.Ok()
            ? 0
            : core_.Loop().StartTimer(std::chrono::milliseconds(rule.delayMs), this,
                                      [this, n, id, label, bytes = std::move(answer.bytes)] {
                                          typed_.SendDue(n, id, label, bytes);
                                      });
    if (timer == 0) {
        const std::string why = !answer.Ok() ? Utf8ToCp932(NotationErrorText(answer.error))
                                             : std::string(kSendRefusedText);
        const LogBatch batch(core_.Lines());
        ++core_.Totals(n).sendErrors;
        core_.LogAbout(LogEntry::SendError, n, source, label + " " + why);
        return;
    }
    ++hits_[hit.rule];
    typed_.Expect(source, label);
}

}  // namespace kavrel
