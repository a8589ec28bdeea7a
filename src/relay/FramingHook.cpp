// Framing per channel. The framer keeps what has not made a message yet (at most
// kLongestMessage; what cannot end within that, or within the idle gap, goes on unframed
// with a line). A read that is exactly one message goes on as the block it was read into.

#include "relay/FramingHook.h"

#include "log/LogCatalogue.h"

namespace kavrel {

struct FramingHook::State : HookState {
    std::unique_ptr<MessageFramer> framer;
    std::uint64_t idleTimer = 0;
};

FramingHook::~FramingHook() {
    core_.Loop().Forget(this);
}

// A run without framing keeps the block path as it always was.
bool FramingHook::HearsBlocks(const RunSettings& run) const {
    return run.Of(1).framing.kind != Framing::Kind::Block ||
           run.Of(2).framing.kind != Framing::Kind::Block;
}

// One read cut into several messages is several writes to each receiver: held back for the
// first one's acknowledgement (which a peer waiting for the rest of its request delays),
// a request/reply protocol would wait some 40 ms per request. With framing on, every TCP
// connection sends each write at once; one that cannot only sends later, as without framing.
void FramingHook::OnOpened(Connection& connection, bool /*accepted*/) {
    if (HearsBlocks(core_.Run())) connection.Transport().SendWritesAtOnce();
}

TrafficHook::Verdict FramingHook::OnBlock(Connection& source,
                                          const std::shared_ptr<const DataBlock>& block,
                                          LineFacts& facts) {
    const Framing& framing = core_.Run().Of(source.Channel()).framing;
    if (framing.kind == Framing::Kind::Block) return Verdict::Pass;
    State& state = StateOf<State>(source);
    if (state.framer == nullptr) state.framer = std::make_unique<MessageFramer>(framing);
    // A read that is exactly one message, with nothing waiting before it, goes on as read.
    const bool fresh = state.framer->Pending() == 0;
    std::vector<Message> messages;
    state.framer->Feed(block->Bytes(), block->Length(), messages);
    if (!PassMessages(source, messages, fresh ? block : nullptr, facts)) return Verdict::Consume;
    // IDLE:ms, and MODBUSRTU's gap on a serial line.
    if (framing.idleMs > 0) {
        core_.Loop().StopTimer(state.idleTimer);
        state.idleTimer = 0;
        if (state.framer->Pending() > 0) {
            const int n = source.Channel();
            const std::uint64_t id = source.Id();
            state.idleTimer = core_.Loop().StartTimer(std::chrono::milliseconds(framing.idleMs),
                                                      this, [this, n, id] { OnIdleGap(n, id); });
        }
    }
    return Verdict::Consume;
}

bool FramingHook::PassMessages(Connection& source, std::vector<Message>& messages,
                               const std::shared_ptr<const DataBlock>& read,
                               const LineFacts& facts) {
    // The read's messages go out to each receiver together, in as few segments as they fill
    // rather than one each, every one still its own block with its own lines. (Relaying
    // may close `source`: its channel is kept.)
    const int n = source.Channel();
    const bool together = messages.size() > 1;
    if (together) core_.HoldWrites(n, true);
    const bool open = PassEach(source, messages, read, facts);
    if (together) core_.HoldWrites(n, false);
    return open;
}

bool FramingHook::PassEach(Connection& source, std::vector<Message>& messages,
                           const std::shared_ptr<const DataBlock>& read, const LineFacts& facts) {
    const int n = source.Channel();
    const std::uint64_t id = source.Id();
    LineFacts first = facts;
    for (Message& message : messages) {
        if (!message.framed) {
            const LogBatch batch(core_.Lines());
            ++core_.Totals(n).sendErrors;
            core_.LogAbout(LogEntry::SendError, n, source,
                           message.junk ? kNotFramedText : kUnframedText);
        }
        std::shared_ptr<const DataBlock> block =
            read != nullptr && message.bytes.size() == read->Length() && messages.size() == 1
                ? read
                : std::make_shared<const DataBlock>(message.bytes.data(), message.bytes.size(),
                                                    core_.BlockStyle());
        core_.PassOn(*this, source, block, first);
        // The read's reply time belongs to its first message.
        first.reply = -1;
        if (core_.FindOpen(n, id) != &source) return false;  // relaying it closed a pair
    }
    return true;
}

void FramingHook::OnIdleGap(int n, std::uint64_t id) {
    Connection* connection = core_.FindOpen(n, id);
    State* state = connection != nullptr ? FindState<State>(*connection) : nullptr;
    if (state == nullptr || state->framer == nullptr) return;
    state->idleTimer = 0;
    std::vector<Message> messages;
    messages.push_back(Message{state->framer->TakeRest(), true});
    if (!messages.front().bytes.empty()) PassMessages(*connection, messages, nullptr, LineFacts{});
}

void FramingHook::PassRest(Connection& connection) {
    State* state = FindState<State>(connection);
    if (state == nullptr || state->framer == nullptr) return;
    core_.Loop().StopTimer(state->idleTimer);
    state->idleTimer = 0;
    std::vector<Message> messages;
    messages.push_back(Message{state->framer->TakeRest(), true});
    if (!messages.front().bytes.empty() && connection.Open()) {
        PassMessages(connection, messages, nullptr, LineFacts{});
    }
}

// The peer ended its stream or closed: an idle gap's message has ended with it, and what
// another framing still keeps goes on as it is, as the last block.
void FramingHook::OnEndOfStream(Connection& connection) {
    PassRest(connection);
}

void FramingHook::OnPeerClosed(Connection& connection) {
    PassRest(connection);
}

void FramingHook::OnClosing(Connection& connection) {
    State* state = FindState<State>(connection);
    if (state == nullptr) return;
    core_.Loop().StopTimer(state->idleTimer);
    state->idleTimer = 0;
}

}  // namespace kavrel
