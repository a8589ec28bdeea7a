// Pairing is per answering connection: its requests wait in the order they went, each with
// the moment it went and the moment it is due. One timer per connection, for the first due:
// the same timeout for all keeps them in order, however they are answered.

#include "relay/ReplyPairingHook.h"

#include <algorithm>

#include "log/LogCatalogue.h"

namespace kavrel {

namespace {

bool SpeaksModbusTcp(const ChannelRun& channel) {
    return channel.framing.kind == Framing::Kind::ModbusTcp;
}

}  // namespace

ReplyPairingHook::~ReplyPairingHook() {
    core_.Loop().Forget(this);
}

bool ReplyPairingHook::Pairs(const RunSettings& run) {
    return run.Of(1).framing.kind != Framing::Kind::Block ||
           run.Of(2).framing.kind != Framing::Kind::Block;
}

int ReplyPairingHook::AnsweringChannel(const RunSettings& run) {
    const auto takesClients = [&](int n) {
        const ChannelRun& channel = run.Of(n);
        return channel.server && !channel.serial;
    };
    return takesClients(2) && !takesClients(1) ? 1 : 2;
}

// A message of the answering channel answers its connection's request, if one waits for it;
// any other keeps no reply time (the read's own would not be this message's).
TrafficHook::Verdict ReplyPairingHook::OnBlock(Connection& source,
                                               const std::shared_ptr<const DataBlock>& block,
                                               LineFacts& facts) {
    const RunSettings& run = core_.Run();
    if (!Pairs(run) || source.Channel() != AnsweringChannel(run)) return Verdict::Pass;
    facts.reply = -1;
    const Framing::Kind framing = run.Of(source.Channel()).framing.kind;
    const std::size_t fcAt = framing == Framing::Kind::ModbusTcp   ? 7
                             : framing == Framing::Kind::ModbusRtu ? 1
                                                                   : 0;
    if (fcAt != 0 && block->Length() > fcAt + 1 && (block->Bytes()[fcAt] & 0x80) != 0) {
        ++core_.Totals(source.Channel()).modbusExceptions[block->Bytes()[fcAt] & 0x7f];
    }
    State* state = FindState<State>(source);
    if (state == nullptr || state->outstanding.empty()) return Verdict::Pass;
    ConnectionCounters& counters = source.counters;
    const auto record = [&](const Request& request) {
        const std::chrono::nanoseconds reply = counters.lastReceived - request.sent;
        facts.reply = reply.count();
        counters.replies.Add(reply);
        core_.Totals(source.Channel()).replies.Add(reply);
    };
    if (!SpeaksModbusTcp(run.Of(source.Channel()))) {
        // The next message the other way answers every message sent since the last one: a
        // request of several lines (a redis command) is one exchange, timed from its end.
        record(state->outstanding.back());
        state->outstanding.clear();
        Arm(source, *state);
        return Verdict::Pass;
    }
    if (block->Length() < 2) return Verdict::Pass;
    const int tid = block->Bytes()[0] << 8 | block->Bytes()[1];
    const auto answered = std::find_if(state->outstanding.begin(), state->outstanding.end(),
                                       [tid](const Request& r) { return r.tid == tid; });
    if (answered == state->outstanding.end()) return Verdict::Pass;
    record(*answered);
    const bool first = answered == state->outstanding.begin();
    state->outstanding.erase(answered);
    if (first) Arm(source, *state);
    return Verdict::Pass;
}

// Whatever goes whole to an answering connection asks it for a reply: a relayed message,
// a queued request, typed bytes.
void ReplyPairingHook::OnSent(Connection& receiver, const std::shared_ptr<const DataBlock>& block) {
    const RunSettings& run = core_.Run();
    if (!Pairs(run) || receiver.Channel() != AnsweringChannel(run)) return;
    State& state = StateOf<State>(receiver);
    Request request;
    request.length = block->Length();
    const ChannelRun& channel = run.Of(receiver.Channel());
    const unsigned char* bytes = block->Bytes();
    if (SpeaksModbusTcp(channel) && request.length >= 8) {
        request.tid = bytes[0] << 8 | bytes[1];
        request.fc = bytes[7];
    } else if (channel.framing.kind == Framing::Kind::ModbusRtu && request.length >= 2) {
        request.fc = bytes[1];
    }
    request.sent = receiver.counters.lastSent;
    request.due = core_.Loop().TimerNow() + std::chrono::milliseconds(run.replyTimeoutMs);
    if (state.outstanding.size() >= kMostOutstanding) {
        const Request oldest = state.outstanding.front();
        state.outstanding.pop_front();
        GiveUp(receiver, oldest);
    }
    state.outstanding.push_back(request);
    if (state.timer == 0) Arm(receiver, state);
}

void ReplyPairingHook::Arm(Connection& connection, State& state) {
    core_.Loop().StopTimer(state.timer);
    state.timer = 0;
    if (state.outstanding.empty()) return;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(state.outstanding.front().due -
                                                                   core_.Loop().TimerNow());
    const int n = connection.Channel();
    const std::uint64_t id = connection.Id();
    state.timer = core_.Loop().StartTimer(std::max(wait, std::chrono::milliseconds(0)), this,
                                          [this, n, id] { OnDue(n, id); });
}

void ReplyPairingHook::OnDue(int n, std::uint64_t id) {
    Connection* connection = core_.FindOpen(n, id);
    State* state = connection != nullptr ? FindState<State>(*connection) : nullptr;
    if (state == nullptr) return;
    state->timer = 0;
    const auto now = core_.Loop().TimerNow();
    {
        const LogBatch batch(core_.Lines());
        while (!state->outstanding.empty() && state->outstanding.front().due <= now) {
            const Request late = state->outstanding.front();
            state->outstanding.pop_front();
            GiveUp(*connection, late);
        }
    }
    Arm(*connection, *state);
}

// With QUEUE=1 the queue tells of it (its own 応答なし, as it sends the next request): one
// line for one request.
void ReplyPairingHook::GiveUp(Connection& connection, const Request& request) {
    ++connection.counters.unanswered;
    if (core_.Run().queue) return;
    const int n = connection.Channel();
    ++core_.Totals(n).sendErrors;
    core_.LogAbout(LogEntry::SendError, n, connection,
                   NoReplyToRequestText(request.tid, request.fc, request.length));
}

// A connection that closes answers nothing more: what it owed goes with it.
void ReplyPairingHook::OnClosing(Connection& connection) {
    State* state = FindState<State>(connection);
    if (state == nullptr) return;
    core_.Loop().StopTimer(state->timer);
    state->timer = 0;
    state->outstanding.clear();
}

}  // namespace kavrel
