/*
 * A bounded queue that lets one thread hand over journal entries without waiting for the journal.
 * Put appends under the mutex, the Send thread takes entries out and sends them with the mutex
 * released, and the Tell thread reports losses, so they are told even while a send hangs. Once a
 * send fails, `failed` stays set and Put returns it. Stop lets the sender drain the queue for a
 * limited time, then joins or detaches both threads.
 */
#include "app/JournalQueue.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace kavrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kTellEvery{1};

// Put adds this size and Send subtracts it again, so both must count alike or `bytes` would drift.
// Only field text counts: "MESSAGE=hi" and "PRIORITY=4" make 20.
std::size_t SizeOf(const JournalQueue::Entry& entry) {
    std::size_t size = 0;
    for (const std::string& field : entry) size += field.size();
    return size;
}

}  // namespace

JournalQueue::JournalQueue(SendFunction send, TellFunction tell,
                           std::function<std::string(std::uint64_t)> dropText,
                           std::function<Entry(const std::string&)> dropEntry, Bounds bounds)
    : bounds_(bounds), state_(std::make_shared<State>()), tell_(tell), dropText_(dropText) {
    // The signals stay the loop's (its SignalWatch): the threads start with them all blocked,
    // or a stop signal could land on one and end the process unhandled.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    const int blocked = pthread_sigmask(SIG_BLOCK, &all, &previous);
    sender_ = std::thread(Send, state_, std::move(send), dropText, std::move(dropEntry));
    teller_ = std::thread(Tell, state_, std::move(tell), std::move(dropText));
    // The threads have inherited the blocked mask by now, so the caller gets its own back. If
    // blocking failed, `previous` was never filled in and must not be applied.
    if (blocked == 0) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

JournalQueue::~JournalQueue() {
    Stop();
}

int JournalQueue::Put(Entry entry) {
    const std::size_t size = SizeOf(entry);
    {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->failed != 0) return state_->failed;
        if (state_->stopping) return 0;
        // An entry that exactly fills the byte bound still fits: with 900 of 1000 bytes used, 100
        // more are taken and 101 are dropped.
        if (state_->entries.size() >= bounds_.entries || state_->bytes + size > bounds_.bytes) {
            // Two tallies of the same loss, for two reports: Tell or Stop takes `dropped`, and
            // Send takes `droppedEntries` for a notice in the journal itself.
            ++state_->dropped;
            ++state_->droppedEntries;
            return 0;
        }
        state_->entries.push_back(std::move(entry));
        state_->bytes += size;
    }
    // Both threads wait on `wake`; notify_one could pick the teller, which would sleep on and
    // leave the entry waiting.
    state_->wake.notify_all();
    return 0;
}

void JournalQueue::Stop() {
    // After a join or detach the thread is no longer joinable, which makes a second call, such as
    // the destructor's, do nothing.
    if (!sender_.joinable()) return;
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    const bool finished =
        state_->done.wait_for(lock, bounds_.stop, [this] { return state_->running == 0; });
    if (!finished) {
        // A send that does not return: what is left is lost, and said so; the threads hold
        // their own share of the state and end with the process.
        state_->dropped += state_->entries.size();
        state_->entries.clear();
        state_->bytes = 0;
    }
    const std::uint64_t dropped = std::exchange(state_->dropped, 0);
    // Released before the report, so that a detached thread returning from its send is not held up
    // by a slow `tell_`.
    lock.unlock();
    if (finished) {
        sender_.join();
        teller_.join();
    } else {
        sender_.detach();
        teller_.detach();
    }
    if (dropped != 0) tell_(dropText_(dropped));
}

// The caller must hold the mutex, as Stop reads `running` under it.
void JournalQueue::Finished(State& state) {
    --state.running;
    state.done.notify_all();
}

void JournalQueue::Send(std::shared_ptr<State> state, SendFunction send,
                        std::function<std::string(std::uint64_t)> dropText,
                        std::function<Entry(const std::string&)> dropEntry) {
    // Set one period back, so that the first drop is due at once and only later notices are spaced
    // out.
    Clock::time_point toldAt = Clock::now() - kTellEvery;
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        const auto dueToTell = [&] {
            return state->failed == 0 && state->droppedEntries != 0 &&
                   Clock::now() - toldAt >= kTellEvery;
        };
        // The time limit matters: a drop notice becomes due by the clock alone, with no
        // notification. Entries do not count once `failed` is set, or the loop would spin on a
        // queue it no longer sends.
        state->wake.wait_for(lock, kTellEvery, [&] {
            return (!state->entries.empty() && state->failed == 0) || state->stopping ||
                   dueToTell();
        });
        if (dueToTell()) {
            const std::uint64_t dropped = std::exchange(state->droppedEntries, 0);
            toldAt = Clock::now();
            lock.unlock();
            const int result = send(dropEntry(dropText(dropped)));
            lock.lock();
            if (result < 0) state->failed = result;
        }
        if (state->entries.empty() || state->failed != 0) {
            // Stopping ends the loop only here, with nothing left to send, so entries queued
            // before Stop still go out.
            if (state->stopping) break;
            continue;
        }
        Entry entry = std::move(state->entries.front());
        state->entries.pop_front();
        state->bytes -= SizeOf(entry);
        lock.unlock();
        const int result = send(entry);
        lock.lock();
        if (result < 0) {
            // The journal refuses: the loop gives the lines back to standard output, and
            // what was still queued is lost, counted.
            state->failed = result;
            state->dropped += state->entries.size();
            state->entries.clear();
            state->bytes = 0;
        }
    }
    Finished(*state);
}

void JournalQueue::Tell(std::shared_ptr<State> state, TellFunction tell,
                        std::function<std::string(std::uint64_t)> dropText) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->stopping) {
        if (state->dropped != 0) {
            const std::uint64_t dropped = std::exchange(state->dropped, 0);
            lock.unlock();
            tell(dropText(dropped));
            lock.lock();
        }
        // The predicate ignores new entries and drops, so losses gather for up to a second and are
        // told as one number. Those left at the end are Stop's to report.
        state->wake.wait_for(lock, kTellEvery, [&] { return state->stopping; });
    }
    Finished(*state);
}

}  // namespace kavrel
