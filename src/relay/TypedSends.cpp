#include "relay/TypedSends.h"

#include <algorithm>

#include "relay/ConnectionSlots.h"
#include "traffic/TypedBytes.h"

namespace kavrel {

struct TypedSends::State : HookState {
    // Typed bytes the connection still holds: while it does, it takes no more.
    std::shared_ptr<const DataBlock> held;
    // Answers whose delay still runs, by their labels.
    std::vector<std::string> due;
    // The rest of a long send, sent a piece at a time, and its label.
    std::vector<unsigned char> rest;
    std::size_t sent = 0;               // of rest
    std::vector<std::uint32_t> pieces;  // the lengths of rest's pieces, when given
    std::size_t piece = 0;              // the next of them
    std::string label;
    // The peer's end waits for the sends due to close the connection.
    bool closeWhenDone = false;
};

TypedSends::~TypedSends() {
    core_.Loop().Forget(this);
}

// The block then goes as a relayed one does: offered to each receiver's output queue behind
// what it holds, its lines, and a receiver that failed closed after.
TypedOutcome TypedSends::Send(const TypedTarget& target, const unsigned char* bytes,
                              std::size_t length, LogEntry entry, std::string_view trailing) {
    TypedOutcome outcome;
    if (length == 0 || length > kLargestTypedBlock) {
        outcome.kind = TypedOutcome::Kind::Malformed;
        outcome.error = length == 0 ? NotationError{NotationFault::NothingToSend, 0, {}}
                                    : NotationError{NotationFault::TooLong, kLargestTypedBlock, {}};
        return outcome;
    }
    std::vector<Connection*> receivers;
    int n = target.channel;
    if (target.connection != 0) {
        Connection* found = nullptr;
        for (int channel : {1, 2}) {
            if ((n == 0 || n == channel) && found == nullptr) {
                found = core_.FindOpen(channel, target.connection);
                if (found != nullptr) n = channel;
            }
        }
        if (found == nullptr) {
            outcome.kind = TypedOutcome::Kind::UnknownConnection;
            return outcome;
        }
        receivers.push_back(found);
    } else if (n == 1 || n == 2) {
        for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
            Connection* connection = core_.At(n, slot);
            if (connection != nullptr && connection->Open()) receivers.push_back(connection);
        }
    }
    if (receivers.empty()) {
        outcome.kind = TypedOutcome::Kind::NoReceiver;
        return outcome;
    }
    const auto block = std::make_shared<const DataBlock>(bytes, length, core_.BlockStyle());
    const LogBatch batch(core_.Lines());
    if (target.connection != 0) {
        FormatLogLine(line_, entry, n, receivers.front()->PeerText(),
                      core_.PortField(n, *receivers.front()), trailing);
    } else {
        FormatLogLine(line_, entry, n, kAllConnectionsText, std::string_view(), trailing);
    }
    core_.LogData(line_, block, LineFacts{});
    std::vector<std::uint64_t> failed;
    for (Connection* receiver : receivers) {
        State& state = StateOf<State>(*receiver);
        if (state.held) {
            ++core_.Totals(n).sendErrors;
            core_.LogAbout(LogEntry::SendError, n, *receiver, kTypedStillWaitingText);
            ++outcome.refused;
            continue;
        }
        switch (receiver->Offer(block)) {
            case Connection::Offered::Sent:
                core_.LogSendResult(n, *receiver, block, 0, nullptr);
                ++outcome.receivers;
                break;
            case Connection::Offered::Held:
                state.held = block;  // its Sent line once the last byte is out
                ++outcome.receivers;
                break;
            case Connection::Offered::Failed:
                core_.LogSendResult(n, *receiver, block, receiver->LastError(), nullptr);
                // A datagram refused (too long, an ICMP error's echo) is lost alone.
                if (!receiver->Datagrams()) failed.push_back(receiver->Id());
                ++outcome.refused;
                break;
        }
    }
    // A receiver that cannot take bytes any more is closed as a relayed block's would be;
    // by id, since closing one end of a pair closes the other too.
    for (std::uint64_t id : failed) {
        if (Connection* receiver = core_.FindOpen(n, id)) {
            core_.Lose(*receiver, ConnectionEnding{.reset = true});
        }
    }
    outcome.kind = TypedOutcome::Kind::Sent;
    outcome.length = length;
    return outcome;
}

void TypedSends::Expect(Connection& connection, const std::string& label) {
    StateOf<State>(connection).due.push_back(label);
}

// A due answer, as SendInPieces sends it.
void TypedSends::SendDue(int n, std::uint64_t id, const std::string& label,
                         const std::vector<unsigned char>& bytes) {
    Connection* connection = core_.FindOpen(n, id);
    if (connection == nullptr) return;  // closed meanwhile, with its line
    std::vector<std::string>& due = StateOf<State>(*connection).due;
    const auto found = std::find(due.begin(), due.end(), label);
    if (found != due.end()) due.erase(found);
    SendInPieces(n, id, label, bytes);
    CloseIfDone(n, id);
}

void TypedSends::SendInPieces(int n, std::uint64_t id, const std::string& label,
                              const std::vector<unsigned char>& bytes,
                              const std::vector<std::uint32_t>& pieces) {
    SendPieces(n, id);
    Connection* connection = core_.FindOpen(n, id);
    if (connection == nullptr) return;
    const bool free = StateOf<State>(*connection).held == nullptr;
    const std::size_t first =
        std::min<std::size_t>(bytes.size(), pieces.empty() ? kLargestTypedBlock : pieces[0]);
    Send(TypedTarget{n, id}, bytes.data(), first, LogEntry::Answered, label);
    connection = core_.FindOpen(n, id);
    if (connection == nullptr) return;
    if (free && first < bytes.size()) {
        State& state = StateOf<State>(*connection);
        state.rest.assign(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end());
        state.sent = 0;
        state.label = label;
        state.pieces.assign(pieces.empty() ? pieces.end() : pieces.begin() + 1, pieces.end());
        state.piece = 0;
        SendPieces(n, id);
    }
}

// The pieces of a long send, as long as each goes at once.
void TypedSends::SendPieces(int n, std::uint64_t id) {
    for (;;) {
        Connection* connection = core_.FindOpen(n, id);
        if (connection == nullptr) return;
        State& state = StateOf<State>(*connection);
        if (state.rest.empty() || state.held != nullptr) {
            return;  // OnBlockSent brings the next once the held one is out
        }
        const std::size_t at = state.sent;
        const std::size_t length = std::min<std::size_t>(
            state.rest.size() - at,
            state.piece < state.pieces.size() ? state.pieces[state.piece++] : kLargestTypedBlock);
        const std::vector<unsigned char> piece(
            state.rest.begin() + static_cast<std::ptrdiff_t>(at),
            state.rest.begin() + static_cast<std::ptrdiff_t>(at + length));
        const std::string label = state.label;
        state.sent += length;
        if (state.sent == state.rest.size()) {
            state.rest.clear();
            state.sent = 0;
            state.pieces.clear();
            state.piece = 0;
        }
        Send(TypedTarget{n, id}, piece.data(), piece.size(), LogEntry::Answered, label);
    }
}

bool TypedSends::Busy(Connection& connection) const {
    const State* state = FindState<State>(connection);
    return state != nullptr && (state->held != nullptr || !state->rest.empty());
}

bool TypedSends::HasPieces(Connection& connection) const {
    const State* state = FindState<State>(connection);
    return state != nullptr && !state->rest.empty();
}

bool TypedSends::KeepsOpen(Connection& connection) {
    State* state = FindState<State>(connection);
    if (state == nullptr || (state->due.empty() && state->rest.empty() && state->held == nullptr)) {
        return false;
    }
    state->closeWhenDone = true;
    return true;
}

// The next piece of a long send, or the close it held (typed bytes the queue emptied of are
// no longer held either). Posted: the queue's report comes from inside it, where no new block
// may be offered and no connection closed.
void TypedSends::OnBlockSent(Connection& receiver, const std::shared_ptr<const DataBlock>& block) {
    State* state = FindState<State>(receiver);
    if (state == nullptr) return;
    if (state->held == block) {
        state->held.reset();
    }
    if (state->held != nullptr || (state->rest.empty() && !state->closeWhenDone)) return;
    const int n = receiver.Channel();
    const std::uint64_t id = receiver.Id();
    core_.Loop().Post(this, [this, n, id] {
        SendPieces(n, id);
        if (piecesHanded_) piecesHanded_(n, id);
        CloseIfDone(n, id);
    });
}

void TypedSends::OnReleased(Connection& receiver) {
    if (State* state = FindState<State>(receiver)) state->held.reset();
}

void TypedSends::CloseIfDone(int n, std::uint64_t id) {
    Connection* connection = core_.FindOpen(n, id);
    if (connection == nullptr) return;
    State& state = StateOf<State>(*connection);
    if (!state.closeWhenDone || !state.due.empty() || !state.rest.empty() ||
        state.held != nullptr) {
        return;
    }
    state.closeWhenDone = false;
    // A pair waits for the sends of both its ends.
    const Connection* partner = core_.Partner(*connection);
    const State* other = partner != nullptr ? FindState<State>(*partner) : nullptr;
    if (other != nullptr && other->closeWhenDone) {
        return;
    }
    core_.Lose(*connection, ConnectionEnding{});
}

// A connection closing before the delay of an answer to it ran out: a line for each.
void TypedSends::OnClosing(Connection& connection) {
    State* state = FindState<State>(connection);
    if (state == nullptr) return;
    const int n = connection.Channel();
    for (const std::string& label : state->due) {
        ++core_.Totals(n).sendErrors;
        core_.LogAbout(LogEntry::SendError, n, connection,
                       label + " " + std::string(kSendRefusedText));
    }
    state->due.clear();
}

}  // namespace kavrel
