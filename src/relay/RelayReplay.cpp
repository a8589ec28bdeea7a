// A replay: Kavrel stands in for one side of a recorded conversation on one channel. What
// that channel's connections send is heard (its Received line) and not relayed; each
// recorded answer goes back through the typed bytes' path as an automatic answer does, with
// an Answered line naming its turn ("[再生 3/10]"), after its recorded delay or at once, or
// in step mode when StepReplay is called. One answer of a connection at a time is timed, so
// that answers keep their order whatever their delays. An answer longer than a typed block
// goes a piece at a time as the output queue takes each, as a long automatic answer does;
// the next one is timed only once its last piece is handed to the queue, and goes once that
// is out.

#include "log/LogCatalogue.h"
#include "relay/Relay.h"

namespace kavrel {

void Relay::StartReplay(std::vector<RecordedTurn> turns, const ReplaySettings& settings) {
    ++replayRun_;
    replay_ = std::make_unique<ReplayState>(std::move(turns), settings);
}

void Relay::StopReplay() {
    ++replayRun_;
    replay_.reset();
}

std::size_t Relay::ReplayWaiting() const {
    return replay_ != nullptr ? replay_->Waiting() : 0;
}

bool Relay::Replays(const Connection& connection) const {
    return replay_ != nullptr && replay_->Settings().channel == connection.Channel();
}

void Relay::ReplayOpened(Connection& connection) {
    if (!Replays(connection)) return;
    replay_->Opened(connection.Id());
    PumpReplay(connection.Id());
}

void Relay::ReplayReceived(Connection& source, const std::shared_ptr<const DataBlock>& block,
                           const LineFacts& facts) {
    LogReceivedOnly(source, block, facts);
    const ReplayState::Heard heard =
        replay_->Received(source.Id(), block->Bytes(), block->Length());
    const std::size_t turns = replay_->Turns().size();
    if (!heard.differing.empty() || heard.beyondEnd) {
        const LogBatch batch(log_);
        const int n = source.Channel();
        for (const auto& [turn, offset] : heard.differing) {
            LogAbout(LogEntry::SendError, n, source, ReplayDifferentText(turn + 1, turns, offset));
        }
        if (heard.beyondEnd) LogAbout(LogEntry::SendError, n, source, ReplayBeyondEndText());
    }
    PumpReplay(source.Id());
}

// The connection's next answer gets its timer, unless one runs, answers wait for steps or
// pieces of the last one still wait to go.
void Relay::PumpReplay(std::uint64_t connection) {
    if (replay_ == nullptr || replay_->Settings().step || replay_->Timing(connection)) return;
    const Connection* open = FindOpen(replay_->Settings().channel, connection);
    if (open != nullptr && !open->answerRest.empty()) return;  // ReplayPiecesHanded pumps
    const auto due = replay_->Next(connection);
    if (due) StartReplayTimer(connection, due->delayMs);
}

void Relay::StartReplayTimer(std::uint64_t connection, int delayMs) {
    replay_->Timing(connection) = true;
    const std::uint64_t run = replayRun_;
    reactor_.StartTimer(std::chrono::milliseconds(delayMs), this, [this, run, connection] {
        if (run != replayRun_ || replay_ == nullptr) return;  // stopped or replaced since
        replay_->Timing(connection) = false;
        ReplayDue(connection);
    });
}

void Relay::ReplayDue(std::uint64_t connection) {
    Connection* open = FindOpen(replay_->Settings().channel, connection);
    if (open == nullptr) {
        replay_->Closed(connection);
        return;
    }
    if (open->typedHeld || !open->answerRest.empty()) {
        // The previous answer is still on its way out: this one goes right behind it.
        StartReplayTimer(connection, 10);
        return;
    }
    SendReplayAnswer(*open);
    PumpReplay(connection);
}

// The connection's next answer, in pieces of at most kLargestTypedBlock.
void Relay::SendReplayAnswer(Connection& connection) {
    const auto due = replay_->Next(connection.Id());
    if (!due) return;
    replay_->Pop(connection.Id());
    replay_->CountAnswer();
    const std::string label = ReplayTurnText(due->turn + 1, replay_->Turns().size());
    SendInPieces(connection.Channel(), connection.Id(), label, replay_->Turns()[due->turn].bytes);
}

// A piece of a long answer went to the output queue; after the last, the next answer is timed.
void Relay::ReplayPiecesHanded(int n, std::uint64_t id) {
    if (replay_ != nullptr && replay_->Settings().channel == n && FindOpen(n, id) != nullptr) {
        PumpReplay(id);
    }
}

bool Relay::StepReplay() {
    if (replay_ == nullptr) return false;
    const std::uint64_t oldest = replay_->Oldest();
    if (oldest == 0) return false;
    Connection* open = FindOpen(replay_->Settings().channel, oldest);
    if (open == nullptr) {
        replay_->Closed(oldest);
        return StepReplay();
    }
    if (open->typedHeld || !open->answerRest.empty()) {
        return false;  // the last answer is still on its way out
    }
    SendReplayAnswer(*open);
    return true;
}

}  // namespace kavrel
