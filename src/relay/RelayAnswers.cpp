// Automatic answers: a connection's bytes cut into messages, each matched against the rules,
// and a hit's answer sent back to its sender after the rule's delay, as typed bytes go.
//
// Relaying stays as it is unless a MODE=ANSWER rule is on for the channel and messages are
// framed: a matched message must then not go out at all, so the channel's bytes wait in the
// connection's framer until their message has ended (at most kLongestMessage of them; what
// cannot end within that goes on unframed with a line) and each message is relayed as a
// block of its own. Unframed (each block a message), a block is matched before it is
// relayed, so nothing waits.

#include "log/LogCatalogue.h"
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

void Relay::PassAllRests() {
    for (int n : {1, 2}) {
        for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
            Connection* connection = GetChannel(n).connections.At(slot);
            if (connection != nullptr) PassRest(*connection);
        }
    }
}

void Relay::ScheduleAnswer(Connection& source, const RuleHit& hit) {
    const AnswerRule& rule = rules_[hit.rule];
    const std::uint64_t counter = ++ruleHits_[hit.rule];
    const NotationBytes answer = ComposeAnswer(rule, hit, counter);
    if (!answer.Ok()) return;
    const TypedTarget target{source.Channel(), source.Id()};
    const std::string label = "[RULE" + std::to_string(rule.number) + "]";
    reactor_.StartTimer(
        std::chrono::milliseconds(rule.delayMs), this, [this, target, label, bytes = answer.bytes] {
            SendBlock(target, bytes.data(), bytes.size(), LogEntry::Answered, label);
        });
}

}  // namespace kavrel
