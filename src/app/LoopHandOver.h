#pragma once
// Work handed to the relay's thread from another thread (the control interface's HTTP
// threads), and the answer waited for within a limit. The reactor's own queue belongs to
// its thread alone; this one is locked, and wakes the loop through an eventfd in its set.
//
// Work that has not begun when the limit passes never runs, so a caller that gave up has
// not half-done anything. Work runs to its end on the loop, which never waits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/EventHandler.h"
#include "platform/Reactor.h"

namespace kavrel {

class LoopHandOver : private EventHandler {
  public:
    explicit LoopHandOver(Reactor& reactor) : reactor_(reactor) {}
    ~LoopHandOver() override;
    LoopHandOver(const LoopHandOver&) = delete;
    LoopHandOver& operator=(const LoopHandOver&) = delete;

    // On the loop's thread, before any Run. False with *error set when the system refuses.
    bool Start(int* error);
    // From any other thread: runs `work` on the loop's thread. False when the loop did not
    // begin it within `limit`, or no longer takes work (it then never runs).
    bool Run(std::function<void()> work, std::chrono::milliseconds limit);
    // On the loop's thread: no more work is taken, and callers still waiting are answered
    // false at once.
    void Close();

  private:
    enum class State { Waiting, Running, Done, Abandoned };
    struct Job {
        std::function<void()> work;
        State state = State::Waiting;
    };

    void HandleEvents(std::uint32_t events) override;

    Reactor& reactor_;
    int fd_ = -1;
    std::uint64_t key_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool closed_ = false;
};

}  // namespace kavrel
