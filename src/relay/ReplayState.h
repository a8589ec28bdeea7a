#pragma once
// A replay's progress: a recorded conversation in which Kavrel stands in for one side. For
// each connection of the replay's channel it keeps the next turn, what the connection has
// sent toward the turn it is to send next, and the answers due on it, in order.
//
// A heard turn is complete once the connection has sent at least as many bytes as the
// recording has in it; those bytes are compared with the recording, and the answer after it
// becomes due either way (a request that differs only in an id or a time stamp should still
// get its answer; the difference is told). Bytes beyond the recording's end get no answer.
// No socket and no timer here: the relay sends what is due (ReplayHook).

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "traffic/RecordedConversation.h"

namespace kavrel {

struct ReplaySettings {
    int channel = 1;                              // where the side that stays connects
    RecordedSide standIn = RecordedSide::Server;  // whose turns Kavrel sends
    bool recordedTiming = true;                   // else each answer at once
    bool step = false;                            // each answer waits for StepReplay
};

class ReplayState {
  public:
    struct Due {
        std::size_t turn = 0;  // index into the turns
        int delayMs = 0;
        std::uint64_t order = 0;  // when it became due, across connections
    };
    // What one read told.
    struct Heard {
        // Turns whose bytes differ from the recording, and the first differing byte's offset.
        std::vector<std::pair<std::size_t, std::size_t>> differing;
        bool beyondEnd = false;  // bytes came after the recording's last turn (told once)
    };

    ReplayState(std::vector<RecordedTurn> turns, const ReplaySettings& settings);

    const ReplaySettings& Settings() const { return settings_; }
    const std::vector<RecordedTurn>& Turns() const { return turns_; }

    // A connection of the channel opened: the turns the stood-in side begins with are due.
    void Opened(std::uint64_t connection);
    Heard Received(std::uint64_t connection, const unsigned char* bytes, std::size_t length);
    void Closed(std::uint64_t connection);

    // The answer due first on `connection`, and taking it off.
    std::optional<Due> Next(std::uint64_t connection) const;
    void Pop(std::uint64_t connection);
    // The connection whose answer has waited longest; 0 when none waits.
    std::uint64_t Oldest() const;
    std::size_t Waiting() const;
    // A timer runs for the connection's next answer.
    bool& Timing(std::uint64_t connection) { return progress_[connection].timing; }
    std::uint64_t Answered() const { return answered_; }
    void CountAnswer() { ++answered_; }

  private:
    struct Progress {
        std::size_t next = 0;  // the next turn
        std::vector<unsigned char> heard;
        std::deque<Due> due;
        bool timing = false;
        bool endTold = false;
    };
    // The turns of the stood-in side from `progress.next` on become due.
    void QueueAnswers(Progress& progress);

    std::vector<RecordedTurn> turns_;
    ReplaySettings settings_;
    std::unordered_map<std::uint64_t, Progress> progress_;
    std::uint64_t order_ = 0;
    std::uint64_t answered_ = 0;
};

}  // namespace kavrel
