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

#include <algorithm>

#include "log/LogCatalogue.h"
#include "platform/Cp932.h"
#include "relay/Relay.h"

namespace kavrel {

void Relay::SetAnswerRules(std::vector<AnswerRule> rules) {
    rules_ = std::move(rules);
    ruleHits_.assign(rules_.size(), 0);
    ruleBounds_.assign(rules_.size(), {});
    PassAllRests();
}

bool Relay::SetRuleOn(std::size_t index, bool on) {
    if (index >= rules_.size()) return false;
    rules_[index].on = on;
    PassAllRests();
    return true;
}

std::vector<std::pair<int, std::uint64_t>> Relay::RuleCounts() const {
    std::vector<std::pair<int, std::uint64_t>> counts;
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        counts.emplace_back(rules_[i].number, ruleHits_[i]);
    }
    return counts;
}

bool Relay::Answers(int n) const {
    for (const AnswerRule& rule : rules_) {
        if (rule.on && rule.channel == n) return true;
    }
    return false;
}

bool Relay::HoldsMessages(int n) const {
    if (ChannelFraming(rules_, n).kind == Framing::Kind::Block) return false;
    for (const AnswerRule& rule : rules_) {
        if (rule.on && rule.channel == n && rule.mode == AnswerRule::Mode::Answer) return true;
    }
    return false;
}

// Whether the side a message would be relayed to has a connection (WHEN=ABSENT).
bool Relay::OtherPresent(const Connection& source) const {
    if (pairMode_) return source.partner != nullptr && source.partner->Open();
    const Channel& other = GetChannel(OtherChannel(source.Channel()));
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        const Connection* connection = other.connections.At(slot);
        if (connection != nullptr && connection->Open()) return true;
    }
    return false;
}

void Relay::ReceiveMessages(Connection& source, const std::shared_ptr<const DataBlock>& block,
                            const LineFacts& facts) {
    const int n = source.Channel();
    if (!Answers(n)) {
        // The rules went off since the last read: what waited goes first.
        PassRest(source);
        Forward(source, block, facts);
        return;
    }
    // What it sent before its end of stream is still answered before it closes.
    if (!pairMode_) source.ReportEndOfStream(true);
    if (source.framer == nullptr) {
        source.framer = std::make_unique<MessageFramer>(ChannelFraming(rules_, n));
        source.framerHolds = HoldsMessages(n);
    }
    const Framing& framing = source.framer->Rule();
    if (framing.kind == Framing::Kind::Block) {
        const auto hit = MatchMessage(source, block->Bytes(), block->Length());
        if (!hit || rules_[hit->rule].mode == AnswerRule::Mode::Relay) {
            Forward(source, block, facts);
        } else {
            LogReceivedOnly(source, block, facts);
        }
        if (hit) ScheduleAnswer(source, *hit);
        return;
    }
    if (!source.framerHolds) Forward(source, block, facts);
    std::vector<Message> messages;
    source.framer->Feed(block->Bytes(), block->Length(), messages);
    for (const Message& message : messages) {
        TakeMessage(source, message, source.framerHolds, facts);
    }
    if (framing.kind == Framing::Kind::Idle) {
        reactor_.StopTimer(source.idleTimer);
        source.idleTimer = 0;
        if (source.framer->Pending() > 0) {
            const std::uint64_t id = source.Id();
            source.idleTimer = reactor_.StartTimer(std::chrono::milliseconds(framing.idleMs), this,
                                                   [this, n, id] { OnIdleGap(n, id); });
        }
    }
}

// `holds`: the message has not been relayed yet.
void Relay::TakeMessage(Connection& source, const Message& message, bool holds,
                        const LineFacts& facts) {
    const int n = source.Channel();
    std::optional<RuleHit> hit;
    if (message.framed) {
        hit = MatchMessage(source, message.bytes.data(), message.bytes.size());
    } else {
        const LogBatch batch(log_);
        LogAbout(LogEntry::SendError, n, source, kUnframedText);
    }
    if (holds) {
        auto block = std::make_shared<const DataBlock>(message.bytes.data(), message.bytes.size(),
                                                       window_.Settings().BlockStyle());
        if (!hit || rules_[hit->rule].mode == AnswerRule::Mode::Relay) {
            Forward(source, block, facts, true);
        } else {
            LogReceivedOnly(source, block, facts);
        }
    }
    if (hit) ScheduleAnswer(source, *hit);
}

// A message answered in its peer's place: its Received line, and no Sent line.
void Relay::LogReceivedOnly(Connection& source, const std::shared_ptr<const DataBlock>& block,
                            const LineFacts& facts) {
    const int n = source.Channel();
    const LogBatch batch(log_);
    FormatLogLine(line_, LogEntry::Received, n, source.PeerText(), PortField(n, source));
    LogData(line_, block, facts);
}

void Relay::OnIdleGap(int n, std::uint64_t id) {
    Connection* connection = FindOpen(n, id);
    if (connection == nullptr || connection->framer == nullptr) return;
    connection->idleTimer = 0;
    Message message{connection->framer->TakeRest(), true};
    if (!message.bytes.empty()) TakeMessage(*connection, message, connection->framerHolds);
}

// What a connection's framer still keeps goes on as it is (its peer ended, or the rules
// changed), and the framer starts afresh with the next read.
void Relay::PassRest(Connection& connection) {
    if (connection.framer == nullptr) return;
    reactor_.StopTimer(connection.idleTimer);
    connection.idleTimer = 0;
    const std::vector<unsigned char> rest = connection.framer->TakeRest();
    const bool holds = connection.framerHolds;
    connection.framer.reset();
    if (holds && !rest.empty() && connection.Open()) {
        Forward(connection,
                std::make_shared<const DataBlock>(rest.data(), rest.size(),
                                                  window_.Settings().BlockStyle()),
                LineFacts{}, true);
    }
}

// The peer ended its stream: an idle gap's message has ended with it and is taken through
// the rules; what another framing still keeps is no message and goes on as it is.
void Relay::EndMessages(Connection& connection) {
    if (connection.framer != nullptr && connection.framer->Rule().kind == Framing::Kind::Idle) {
        reactor_.StopTimer(connection.idleTimer);
        connection.idleTimer = 0;
        const int n = connection.Channel();
        const std::uint64_t id = connection.Id();
        Message message{connection.framer->TakeRest(), true};
        if (!message.bytes.empty()) TakeMessage(connection, message, connection.framerHolds);
        if (FindOpen(n, id) != &connection) return;  // relaying it closed a pair
    }
    PassRest(connection);
}

void Relay::PassAllRests() {
    for (int n : {1, 2}) {
        for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
            Connection* connection = GetChannel(n).connections.At(slot);
            if (connection != nullptr) PassRest(*connection);
        }
    }
}

// The answer is made now ($# counts it) and goes after the rule's delay. One that cannot be
// made, or whose timer the system refuses, is not counted and says so.
void Relay::ScheduleAnswer(Connection& source, const RuleHit& hit) {
    const AnswerRule& rule = rules_[hit.rule];
    const int n = source.Channel();
    const std::string label = "[RULE" + std::to_string(rule.number) + "]";
    NotationBytes answer = ComposeAnswer(rule, hit, ruleHits_[hit.rule] + 1);
    const std::uint64_t id = source.Id();
    const std::uint64_t timer =
        !answer.Ok() ? 0
                     : reactor_.StartTimer(std::chrono::milliseconds(rule.delayMs), this,
                                           [this, n, id, label, bytes = std::move(answer.bytes)] {
                                               SendAnswer(n, id, label, bytes);
                                           });
    if (timer == 0) {
        const std::string why = !answer.Ok() ? Utf8ToCp932(NotationErrorText(answer.error))
                                             : std::string(kSendRefusedText);
        const LogBatch batch(log_);
        ++GetChannel(n).counters.sendErrors;
        LogAbout(LogEntry::SendError, n, source, label + " " + why);
        return;
    }
    ++ruleHits_[hit.rule];
    source.answersDue.push_back(label);
}

// A due answer, as SendInPieces sends it.
void Relay::SendAnswer(int n, std::uint64_t id, const std::string& label,
                       const std::vector<unsigned char>& bytes) {
    Connection* connection = FindOpen(n, id);
    if (connection == nullptr) return;  // closed meanwhile, with its line
    std::vector<std::string>& due = connection->answersDue;
    const auto found = std::find(due.begin(), due.end(), label);
    if (found != due.end()) due.erase(found);
    SendInPieces(n, id, label, bytes);
    CloseIfAnswered(n, id);
}

// An automatic answer or a replay's turn: its first piece now, the rest as the output queue
// takes each. It waits behind what is left of an earlier one, and while that still waits it
// is refused with the line typed bytes get.
void Relay::SendInPieces(int n, std::uint64_t id, const std::string& label,
                         const std::vector<unsigned char>& bytes) {
    SendAnswerPieces(n, id);
    Connection* connection = FindOpen(n, id);
    if (connection == nullptr) return;
    const bool free = connection->typedHeld == nullptr;
    const std::size_t first = std::min(bytes.size(), kLargestTypedBlock);
    SendBlock(TypedTarget{n, id}, bytes.data(), first, LogEntry::Answered, label);
    connection = FindOpen(n, id);
    if (connection == nullptr) return;
    if (free && first < bytes.size()) {
        connection->answerRest.assign(bytes.begin() + static_cast<std::ptrdiff_t>(first),
                                      bytes.end());
        connection->answerSent = 0;
        connection->answerLabel = label;
        SendAnswerPieces(n, id);
    }
}

// The pieces of a long answer, as long as each goes at once.
void Relay::SendAnswerPieces(int n, std::uint64_t id) {
    for (;;) {
        Connection* connection = FindOpen(n, id);
        if (connection == nullptr || connection->answerRest.empty() ||
            connection->typedHeld != nullptr) {
            return;  // OnBlockSent brings the next once the held one is out
        }
        std::vector<unsigned char>& rest = connection->answerRest;
        const std::size_t at = connection->answerSent;
        const std::size_t length = std::min(kLargestTypedBlock, rest.size() - at);
        const std::vector<unsigned char> piece(
            rest.begin() + static_cast<std::ptrdiff_t>(at),
            rest.begin() + static_cast<std::ptrdiff_t>(at + length));
        const std::string label = connection->answerLabel;
        connection->answerSent += length;
        if (connection->answerSent == rest.size()) {
            rest.clear();
            connection->answerSent = 0;
        }
        SendBlock(TypedTarget{n, id}, piece.data(), piece.size(), LogEntry::Answered, label);
    }
}

// Posted when a held answer went out: the queue's report comes from inside it, where no new
// block may be offered and no connection closed.
void Relay::PostAnswerRest(const Connection& connection) {
    const int n = connection.Channel();
    const std::uint64_t id = connection.Id();
    reactor_.Post(this, [this, n, id] {
        SendAnswerPieces(n, id);
        ReplayPiecesHanded(n, id);
        CloseIfAnswered(n, id);
    });
}

bool Relay::AnswersOutstanding(const Connection& connection) {
    return !connection.answersDue.empty() || !connection.answerRest.empty() ||
           connection.typedHeld != nullptr;
}

// Whether the close of the connection in `slot` (in pair mode: of its pair) waits for
// answers still to go out; each end that has some closes once they are.
bool Relay::CloseWhenAnswered(int n, int slot) {
    bool waits = false;
    for (int end : {n, OtherChannel(n)}) {
        Connection* connection = GetChannel(end).connections.At(slot);
        if ((end == n || pairMode_) && connection != nullptr && connection->Open() &&
            AnswersOutstanding(*connection)) {
            connection->closeWhenAnswered = true;
            waits = true;
        }
    }
    return waits;
}

void Relay::CloseIfAnswered(int n, std::uint64_t id) {
    Connection* connection = FindOpen(n, id);
    if (connection == nullptr || !connection->closeWhenAnswered ||
        AnswersOutstanding(*connection)) {
        return;
    }
    connection->closeWhenAnswered = false;
    // A pair waits for the answers of both its ends.
    if (pairMode_ && connection->partner != nullptr && connection->partner->closeWhenAnswered) {
        return;
    }
    ConnectionLost(n, connection->slot, Ending{});
}

// A connection closing before the delay of an answer to it ran out: a line for each.
void Relay::LogUnsentAnswers(Connection& connection) {
    const int n = connection.Channel();
    for (const std::string& label : connection.answersDue) {
        ++GetChannel(n).counters.sendErrors;
        LogAbout(LogEntry::SendError, n, connection, label + " " + std::string(kSendRefusedText));
    }
    connection.answersDue.clear();
}

}  // namespace kavrel
