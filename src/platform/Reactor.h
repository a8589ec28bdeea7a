#pragma once
// The event loop's core, on one thread: one epoll descriptor watches every registered
// descriptor, an eventfd that signals posted work and a timerfd for timers. Whoever runs the
// thread's loop either watches Fd() for readability and calls ProcessPending() (a loop of its
// own, such as Qt's) or calls RunOnce(), whose wait is the epoll set's. Nothing here ever
// waits on a peer: reports go straight to their handlers, and posted work runs one piece at
// a time in post order.
//
// Watches are level-triggered: a handler is told again as long as its condition holds, and
// says what it wants to hear of with Modify. A watch that is removed is forgotten at once,
// so reports of it that were already fetched reach nobody. A change made while dispatching
// reaches the system just before the next wait, so a read paused and resumed within one
// turn costs no system call.
//
// Posted work and timers name an owner, so that an owner going away can forget all of its
// work at once (Forget); a timer can also be stopped by its id.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "platform/EventHandler.h"

struct epoll_event;

namespace kavrel {

class Reactor {
  public:
    using Work = std::function<void()>;

    Reactor() = default;
    ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // Starts the loop's descriptors. Returns false with *error set when the system refuses.
    bool Start(int* error);
    bool Started() const { return epoll_ >= 0; }
    // Readable whenever reports, messages or due timers wait.
    int Fd() const { return epoll_; }

    // Queues `work` to run from the dispatch, after the work queued before it. Never runs
    // it at once.
    void Post(const void* owner, Work work);
    // Runs `work` once `delay` has passed: once, not repeatedly. Returns the timer's id (never
    // 0, never reused); 0 when the system refuses the timer.
    std::uint64_t StartTimer(std::chrono::milliseconds delay, const void* owner, Work work);
    // Forgets a timer that has not fired yet; an unknown or fired id is ignored.
    void StopTimer(std::uint64_t id);
    // Drops the queued work and the timers of an owner that is going away.
    void Forget(const void* owner);
    std::size_t PendingTimers() const { return timers_.size(); }
    // Moves the timers' clock ahead by `time`: timers due by then run at the next dispatch,
    // so that a test of a limit of seconds need not wait for it.
    void SkipAhead(std::chrono::milliseconds time);
    // The timers' clock: the system's, moved ahead as SkipAhead did.
    std::chrono::steady_clock::time_point TimerNow() const;

    // Delivers ready reports and dispatches queued messages until nothing is left or
    // `budget` has passed. Returns true when work remains (Fd() then stays readable).
    bool ProcessPending(std::chrono::milliseconds budget = std::chrono::milliseconds(50));
    // Waits up to `timeout` (negative: without limit) for work, then processes it: the loop
    // of a program without a window, and of tests. The wait is the one that fetches the
    // reports, so a wake-up costs a single system call. False, with errno, when the system
    // refuses the wait.
    bool RunOnce(std::chrono::milliseconds timeout);
    // The same with the dispatch's budget given apart from the wait.
    bool RunOnce(std::chrono::milliseconds timeout, std::chrono::milliseconds budget);
    // Identities handed out to sockets and watches; never reused in the life of the reactor.
    std::uint64_t NewId() { return ++lastId_; }

    // Watches `fd` for `events` (EPOLL* bits; 0 still hears hang-ups and errors) and
    // reports to `handler`. Returns the watch's key (never reused), or 0 with errno set.
    std::uint64_t Watch(EventHandler* handler, int fd, std::uint32_t events);
    // Changes what the watch hears of; `inSet` false takes the descriptor out of the set
    // until a later Modify puts it back, so that not even a hang-up is reported meanwhile.
    // False with errno set when the system refuses. While dispatching, the change is kept
    // until the next wait; the system's refusal then goes to the handler's
    // HandleWatchFailure.
    bool Modify(std::uint64_t key, std::uint32_t events, bool inSet = true);
    void Unwatch(std::uint64_t key);

  private:
    struct Posted {
        const void* owner;
        Work work;
    };
    struct Watched {
        EventHandler* handler;
        int fd;
        std::uint32_t events;  // as the handler last asked
        bool inSet;
        std::uint32_t appliedEvents;  // as the system has them
        bool appliedInSet;
        bool changed;              // listed in changed_
        std::uint32_t generation;  // the key's upper half: a slot's next watch has another
        bool used;
    };
    struct Timer {
        std::uint64_t id;
        std::chrono::steady_clock::time_point due;
        Posted posted;
    };

    // Fetches and delivers reports, waiting up to `timeoutMs` for the first. Returns their
    // number (a full batch: more may wait), or -1 with errno when the wait failed.
    int CollectReports(int timeoutMs = 0);
    // One round of RunOnce: waits up to `waitMs` (-1: without limit) unless work is queued,
    // then dispatches for up to `budget`. False, with errno, when the wait failed.
    bool WaitAndProcess(int waitMs, std::chrono::milliseconds budget);
    // Runs queued work and delivers reports until nothing is left or `budget` has passed;
    // true when work remains. Without `collectFirst`, queued work runs before the next wait.
    bool Dispatch(std::chrono::milliseconds budget, bool collectFirst);
    void Deliver(const epoll_event& event);
    // Gives the system the changes kept during the dispatch.
    void ApplyChanges();
    // False with errno set when the system refuses.
    bool Apply(std::uint64_t key, Watched& w);
    // Ends a dispatch that may have kept changes; `nested` is what dispatching_ was before.
    void EndDispatch(bool nested);
    void Wake();
    void SignalWake();
    void PostDueTimers();
    bool ArmTimerFd();
    bool ArmTimerFdFor(std::chrono::steady_clock::time_point due);

    int epoll_ = -1;
    int wake_ = -1;
    int timerFd_ = -1;
    bool wakePending_ = false;
    bool dispatching_ = false;
    std::uint64_t lastId_ = 0;
    // The watch of a key, or null when it has ended.
    Watched* Find(std::uint64_t key);

    // Indexed by the key's lower half less one: a report finds its watch without a search.
    std::vector<Watched> watched_;
    std::vector<std::uint32_t> freeSlots_;
    std::vector<std::uint64_t> changed_;   // keys of watches whose change is kept
    std::vector<std::uint64_t> applying_;  // changed_'s keys while they are applied
    std::deque<Posted> queue_;
    std::vector<Timer> timers_;  // in the order they were started
    // When the timerfd fires; it may be earlier than every pending timer (see StopTimer).
    std::optional<std::chrono::steady_clock::time_point> armedFor_;
    std::chrono::steady_clock::duration skipped_{0};  // SkipAhead's total
};

}  // namespace kavrel
