#pragma once
// The journal's entries on a thread of their own: sending one writes to a blocking socket,
// and a journal that stalls must not stall the relay's loop. Put never waits; the thread
// sends the entries in order. When the queue is full an entry is dropped and counted, and
// the count is told at most once a second on standard error, by a thread of its own so that
// a send that waits does not hold it up, and as an entry once the journal takes entries
// again; what is left untold is told at Stop.
// Thread: Put and Stop from one thread (the relay's); the send function from the queue's.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavrel {

class JournalQueue final {
  public:
    using Entry = std::vector<std::string>;  // the fields, "KEY=value" each
    // Returns 0 or minus the system's reason, as sd_journal_sendv.
    using SendFunction = std::function<int(const Entry&)>;
    using TellFunction = std::function<void(const std::string&)>;  // one line, to stderr

    struct Bounds {
        std::size_t entries = 10000;
        std::size_t bytes = 16u << 20;
        std::chrono::milliseconds stop{2000};  // how long Stop waits to send what is queued
    };

    // `dropText` makes the line that tells a count of dropped entries; `dropEntry` the
    // journal entry that tells it.
    JournalQueue(SendFunction send, TellFunction tell,
                 std::function<std::string(std::uint64_t)> dropText,
                 std::function<Entry(const std::string&)> dropEntry, Bounds bounds);
    JournalQueue(const JournalQueue&) = delete;
    JournalQueue& operator=(const JournalQueue&) = delete;
    ~JournalQueue();  // Stop

    // Queues `entry` without waiting, or drops it when the queue is full. Returns 0, or
    // minus the reason the journal refused an entry (then nothing more is sent).
    int Put(Entry entry);
    // Sends what is queued within the stop bound, tells what was dropped, ends the thread.
    void Stop();

  private:
    // Shared with the thread, which may outlive the queue when a send never returns.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable done;
        std::deque<Entry> entries;
        std::size_t bytes = 0;
        std::uint64_t dropped = 0;         // not yet told on standard error
        std::uint64_t droppedEntries = 0;  // not yet told in a journal entry
        int failed = 0;
        bool stopping = false;
        int running = 2;  // the sender and the teller
    };
    static void Send(std::shared_ptr<State> state, SendFunction send,
                     std::function<std::string(std::uint64_t)> dropText,
                     std::function<Entry(const std::string&)> dropEntry);
    static void Tell(std::shared_ptr<State> state, TellFunction tell,
                     std::function<std::string(std::uint64_t)> dropText);
    static void Finished(State& state);

    const Bounds bounds_;
    std::shared_ptr<State> state_;
    TellFunction tell_;
    std::function<std::string(std::uint64_t)> dropText_;
    std::thread sender_;
    std::thread teller_;
};

}  // namespace kavrel
