#pragma once
// The one way work crosses between the loop's thread and others:
//  - Run: work handed to the loop's thread from another thread (the control interface's
//    HTTP threads), and the answer waited for within a limit. Work that has not begun when
//    the limit passes never runs, so a caller that gave up has not half-done anything.
//  - Offload: work the loop must not wait for (reading a capture or a past day file) run on
//    a thread of its own, its result handed back to the loop's thread.
// The reactor's own queue belongs to its thread alone; this one is locked, and wakes the
// loop through an eventfd in the reactor's set, so that a window's loop, which dispatches
// the reactor, takes the results as the service's loop does. Work runs to its end on the
// loop, which never waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "platform/EventHandler.h"
#include "platform/Reactor.h"

namespace kavrel {

class LoopHandOver : private EventHandler {
  public:
    explicit LoopHandOver(Reactor& reactor);
    ~LoopHandOver() override;
    LoopHandOver(const LoopHandOver&) = delete;
    LoopHandOver& operator=(const LoopHandOver&) = delete;

    // On the loop's thread, once the reactor has started and before any Run or Offload.
    // False with *error set when the system refuses.
    bool Start(int* error);
    // From any other thread: runs `work` on the loop's thread. False when the loop did not
    // begin it within `limit`, or no longer takes work (it then never runs).
    bool Run(std::function<void()> work, std::chrono::milliseconds limit);

    // On the loop's thread: `job` runs on a thread of its own, then `done` gets its result
    // on the loop's thread, unless Drop or Close came first (the job then still runs to its
    // end, and what it gives is thrown away; it must own what it reads). The offload's id,
    // never 0; 0 when it could not begin (not started, closed, or no thread to be had), and
    // neither then runs.
    template <typename Result>
    std::uint64_t Offload(std::function<Result()> job, std::function<void(Result)> done) {
        auto result = std::make_shared<std::optional<Result>>();
        return OffloadWork([job = std::move(job), result] { result->emplace(job()); },
                           [done = std::move(done), result] { done(std::move(**result)); });
    }
    // On the loop's thread: the offload's `done` will not run (an unknown id is ignored).
    void Drop(std::uint64_t id);
    // On the loop's thread: no more work is taken, callers still waiting are answered false
    // at once, and no offload's `done` runs any more.
    void Close();

  private:
    struct Shared;

    std::uint64_t OffloadWork(std::function<void()> job, std::function<void()> done);
    void HandleEvents(std::uint32_t events) override;

    Reactor& reactor_;
    // What the other threads share with the loop; a worker keeps it while it runs.
    std::shared_ptr<Shared> shared_;
    std::uint64_t key_ = 0;
    // The loop's thread only: the offloads whose `done` is still to run.
    std::set<std::uint64_t> offloads_;
    std::uint64_t lastOffload_ = 0;
};

}  // namespace kavrel
