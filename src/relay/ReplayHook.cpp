// A replay: Kavrel stands in for one side of a recorded conversation on one channel. What
// that channel's connections send is heard (its Received line) and not relayed; each
// recorded answer goes back through the typed bytes' path as an automatic answer does, with
// an Answered line naming its turn ("[再生 3/10]"), after its recorded delay or at once, or
// in step mode when StepReplay is called. One answer of a connection at a time is timed, so
// that answers keep their order whatever their delays. An answer longer than a typed block
// goes a piece at a time as the output queue takes each, as a long automatic answer does;
// the next one is timed only once its last piece is handed to the queue, and goes once that
// is out.

#include "relay/ReplayHook.h"

#include "log/LogCatalogue.h"

namespace kavrel {

ReplayHook::ReplayHook(RelayCore& core, TypedSends& typed) : core_(core), typed_(typed) {
    typed_.SetPiecesHanded([this](int n, std::uint64_t id) { PiecesHanded(n, id); });
}

ReplayHook::~ReplayHook() {
    core_.Loop().Forget(this);
}

void ReplayHook::Start(std::vector<RecordedTurn> turns, const ReplaySettings& settings) {
    ++run_;
    replay_ = std::make_unique<ReplayState>(std::move(turns), settings);
}

void ReplayHook::Stop() {
    ++run_;
    replay_.reset();
}

bool ReplayHook::Replays(const Connection& connection) const {
    return replay_ != nullptr && replay_->Settings().channel == connection.Channel();
}

// A serial channel's device is not told as opened: its conversation begins with what it sends.
void ReplayHook::OnOpened(Connection& connection, bool /*accepted*/) {
    if (!Replays(connection) || connection.IsDevice()) return;
    replay_->Opened(connection.Id());
    Pump(connection.Id());
}

void ReplayHook::OnClosed(Connection& connection, const ConnectionEnding& /*ending*/) {
    if (replay_ != nullptr) replay_->Closed(connection.Id());
}

TrafficHook::Verdict ReplayHook::OnBlock(Connection& source,
                                         const std::shared_ptr<const DataBlock>& block,
                                         LineFacts& facts) {
    if (!Replays(source)) return Verdict::Pass;
    core_.LogReceivedOnly(source, block, facts);
    const ReplayState::Heard heard =
        replay_->Received(source.Id(), block->Bytes(), block->Length());
    const std::size_t turns = replay_->Turns().size();
    if (!heard.differing.empty() || heard.beyondEnd) {
        const LogBatch batch(core_.Lines());
        const int n = source.Channel();
        for (const auto& [turn, offset] : heard.differing) {
            core_.LogAbout(LogEntry::SendError, n, source,
                           ReplayDifferentText(turn + 1, turns, offset));
        }
        if (heard.beyondEnd) core_.LogAbout(LogEntry::SendError, n, source, ReplayBeyondEndText());
    }
    Pump(source.Id());
    return Verdict::Consume;
}

// The connection's next answer gets its timer, unless one runs, answers wait for steps or
// pieces of the last one still wait to go.
void ReplayHook::Pump(std::uint64_t connection) {
    if (replay_ == nullptr || replay_->Settings().step || replay_->Timing(connection)) return;
    Connection* open = core_.FindOpen(replay_->Settings().channel, connection);
    if (open != nullptr && typed_.HasPieces(*open)) return;  // PiecesHanded pumps
    const auto due = replay_->Next(connection);
    if (due) StartTimer(connection, due->delayMs);
}

void ReplayHook::StartTimer(std::uint64_t connection, int delayMs) {
    replay_->Timing(connection) = true;
    const std::uint64_t run = run_;
    core_.Loop().StartTimer(std::chrono::milliseconds(delayMs), this, [this, run, connection] {
        if (run != run_ || replay_ == nullptr) return;  // stopped or replaced since
        replay_->Timing(connection) = false;
        Due(connection);
    });
}

void ReplayHook::Due(std::uint64_t connection) {
    Connection* open = core_.FindOpen(replay_->Settings().channel, connection);
    if (open == nullptr) {
        replay_->Closed(connection);
        return;
    }
    if (typed_.Busy(*open)) {
        // The previous answer is still on its way out: this one goes right behind it.
        StartTimer(connection, 10);
        return;
    }
    SendAnswer(*open);
    Pump(connection);
}

// The connection's next answer, in pieces of at most kLargestTypedBlock.
void ReplayHook::SendAnswer(Connection& connection) {
    const auto due = replay_->Next(connection.Id());
    if (!due) return;
    replay_->Pop(connection.Id());
    replay_->CountAnswer();
    const std::string label = ReplayTurnText(due->turn + 1, replay_->Turns().size());
    const RecordedTurn& turn = replay_->Turns()[due->turn];
    typed_.SendInPieces(connection.Channel(), connection.Id(), label, turn.bytes, turn.datagrams);
}

// A piece of a long answer went to the output queue; after the last, the next answer is timed.
void ReplayHook::PiecesHanded(int n, std::uint64_t id) {
    if (replay_ != nullptr && replay_->Settings().channel == n &&
        core_.FindOpen(n, id) != nullptr) {
        Pump(id);
    }
}

bool ReplayHook::Step() {
    if (replay_ == nullptr) return false;
    const std::uint64_t oldest = replay_->Oldest();
    if (oldest == 0) return false;
    Connection* open = core_.FindOpen(replay_->Settings().channel, oldest);
    if (open == nullptr) {
        replay_->Closed(oldest);
        return Step();
    }
    if (typed_.Busy(*open)) {
        return false;  // the last answer is still on its way out
    }
    SendAnswer(*open);
    return true;
}

}  // namespace kavrel
