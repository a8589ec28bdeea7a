#include "platform/Reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace kavrel {
namespace {
// A watch's key is its slot plus one in the lower half, which is never 0, and the slot's
// generation in the upper half; no slot number comes near the lower half of this.
constexpr std::uint64_t kWakeKey = 0;
constexpr std::uint64_t kTimerKey = ~std::uint64_t{0};

std::uint64_t KeyOf(std::uint32_t slot, std::uint32_t generation) {
    return (std::uint64_t{generation} << 32) | (std::uint64_t{slot} + 1);
}
constexpr int kBatch = 64;
}  // namespace

Reactor::~Reactor() {
    if (timerFd_ >= 0) {
        close(timerFd_);
    }
    if (wake_ >= 0) {
        close(wake_);
    }
    if (epoll_ >= 0) {
        close(epoll_);
    }
}

bool Reactor::Start(int* error) {
    if (Started()) {
        return true;
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        *error = errno;
        return false;
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        *error = errno;
        close(ep);
        return false;
    }
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer < 0) {
        *error = errno;
        close(wake);
        close(ep);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    epoll_event timerEv{};
    timerEv.events = EPOLLIN;
    timerEv.data.u64 = kTimerKey;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) < 0 ||
        epoll_ctl(ep, EPOLL_CTL_ADD, timer, &timerEv) < 0) {
        *error = errno;
        close(timer);
        close(wake);
        close(ep);
        return false;
    }
    epoll_ = ep;
    wake_ = wake;
    timerFd_ = timer;
    return true;
}

void Reactor::Wake() {
    // While dispatching, the queue is drained before control goes back to the loop.
    if (!dispatching_) {
        SignalWake();
    }
}

void Reactor::SignalWake() {
    if (wakePending_ || wake_ < 0) {
        return;
    }
    std::uint64_t one = 1;
    if (write(wake_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
        wakePending_ = true;
    }
}

void Reactor::Post(const void* owner, Work work) {
    queue_.push_back(Posted{owner, std::move(work)});
    Wake();
}

void Reactor::Forget(const void* owner) {
    std::erase_if(queue_, [owner](const Posted& p) { return p.owner == owner; });
    std::erase_if(timers_, [owner](const Timer& t) { return t.posted.owner == owner; });
}

std::uint64_t Reactor::StartTimer(std::chrono::milliseconds delay, const void* owner, Work work) {
    if (timerFd_ < 0) {
        return 0;
    }
    const std::uint64_t id = NewId();
    const auto due = TimerNow() + std::max(delay, std::chrono::milliseconds(0));
    timers_.push_back(Timer{id, due, Posted{owner, std::move(work)}});
    if ((!armedFor_ || due < *armedFor_) && !ArmTimerFdFor(due)) {
        timers_.pop_back();
        return 0;
    }
    return id;
}

std::chrono::steady_clock::time_point Reactor::TimerNow() const {
    return std::chrono::steady_clock::now() + skipped_;
}

void Reactor::SkipAhead(std::chrono::milliseconds time) {
    skipped_ += time;
    ArmTimerFd();
}

// The timerfd stays armed for a stopped timer: most timers (a lingering close's, a
// handshake's) are stopped before they fire, and one early wake with nothing due costs
// less than two system calls for every start and stop.
void Reactor::StopTimer(std::uint64_t id) {
    std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
}

// Arms the timerfd for the earliest pending timer, or disarms it without one.
bool Reactor::ArmTimerFd() {
    if (timers_.empty()) {
        const itimerspec none{};
        armedFor_.reset();
        return timerfd_settime(timerFd_, 0, &none, nullptr) == 0;
    }
    auto earliest = timers_.front().due;
    for (const Timer& t : timers_) {
        earliest = std::min(earliest, t.due);
    }
    return ArmTimerFdFor(earliest);
}

bool Reactor::ArmTimerFdFor(std::chrono::steady_clock::time_point due) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - TimerNow());
    // Zero would disarm the timerfd: a timer that is already due fires in 1 ns.
    const long long ns = std::max<long long>(left.count(), 1);
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    setting.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (timerfd_settime(timerFd_, 0, &setting, nullptr) != 0) {
        return false;
    }
    armedFor_ = due;
    return true;
}

// Due timers become queued work, earliest first, in start order among equals.
void Reactor::PostDueTimers() {
    std::uint64_t expirations;
    (void)!read(timerFd_, &expirations, sizeof expirations);  // EAGAIN: already taken
    const auto now = TimerNow();
    const auto firstLater = std::stable_partition(timers_.begin(), timers_.end(),
                                                  [now](const Timer& t) { return t.due <= now; });
    std::vector<Timer> due(std::make_move_iterator(timers_.begin()),
                           std::make_move_iterator(firstLater));
    timers_.erase(timers_.begin(), firstLater);
    std::stable_sort(due.begin(), due.end(),
                     [](const Timer& a, const Timer& b) { return a.due < b.due; });
    for (Timer& t : due) {
        queue_.push_back(std::move(t.posted));
    }
    ArmTimerFd();
}

int Reactor::CollectReports(int timeoutMs) {
    if (epoll_ < 0) {
        errno = EBADF;
        return -1;
    }
    ApplyChanges();
    epoll_event events[kBatch];
    const int n = epoll_wait(epoll_, events, kBatch, timeoutMs);
    for (int i = 0; i < n; ++i) {
        Deliver(events[i]);
    }
    return n;
}

void Reactor::Deliver(const epoll_event& event) {
    const std::uint64_t key = event.data.u64;
    if (key == kWakeKey) {
        // One read takes the whole counter; EAGAIN means it was empty already.
        std::uint64_t count;
        if (read(wake_, &count, sizeof count) >= 0 || errno == EAGAIN) {
            wakePending_ = false;
        }
        return;
    }
    if (key == kTimerKey) {
        PostDueTimers();
        return;
    }
    // An earlier report of this batch may have ended the watch.
    Watched* w = Find(key);
    if (w == nullptr || !w->inSet) {
        return;
    }
    w->handler->HandleEvents(event.events);  // may end the watch: `w` is stale then
}

bool Reactor::ProcessPending(std::chrono::milliseconds budget) {
    // A modal box's loop may run this again inside a command; the outer call goes on after.
    const bool nested = dispatching_;
    dispatching_ = true;
    const bool more = Dispatch(budget, true);
    EndDispatch(nested);
    // Out of budget: keep the descriptor readable so the loop comes back for the rest.
    if (more && !queue_.empty()) {
        SignalWake();
    }
    return more;
}

bool Reactor::Dispatch(std::chrono::milliseconds budget, bool collectFirst) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    bool collect = collectFirst;
    while (true) {
        bool moreReports = false;
        if (collect || queue_.empty()) {
            moreReports = CollectReports() == kBatch;
        }
        collect = true;
        if (queue_.empty() && !moreReports) {
            return false;
        }
        if (!queue_.empty()) {
            // Taken off the queue first: the work may post, or forget its owner's work.
            const Work work = std::move(queue_.front().work);
            queue_.pop_front();
            work();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return true;
        }
    }
}

// Every dispatch, nested or not, leaves the system's set as the handlers asked: whoever
// waits next (a modal box's loop too) waits on the right set.
void Reactor::EndDispatch(bool nested) {
    ApplyChanges();
    dispatching_ = nested;
}

bool Reactor::RunOnce(std::chrono::milliseconds timeout) {
    return RunOnce(timeout, timeout.count() < 0 ? std::chrono::milliseconds(50) : timeout);
}

bool Reactor::RunOnce(std::chrono::milliseconds timeout, std::chrono::milliseconds budget) {
    if (epoll_ < 0) {
        errno = EBADF;
        return false;
    }
    const int waitMs =
        timeout.count() < 0
            ? -1
            : static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX));
    return WaitAndProcess(waitMs, budget);
}

bool Reactor::WaitAndProcess(int waitMs, std::chrono::milliseconds budget) {
    // Posts made by the handlers are dispatched below, without a wake-up of their own.
    const bool nested = dispatching_;
    dispatching_ = true;
    const bool wait = queue_.empty();
    if (wait) {
        const int n = CollectReports(waitMs);
        const int error = errno;
        if (n < 0 && error != EINTR) {
            EndDispatch(nested);
            errno = error;
            return false;
        }
        if (n < kBatch && queue_.empty()) {
            EndDispatch(nested);
            return true;
        }
    }
    // After a wait, the work its reports queued goes before another one.
    const bool more = Dispatch(budget, !wait);
    EndDispatch(nested);
    // Out of budget: a loop that waits on Fd() must come back for the rest.
    if (more && !queue_.empty()) {
        SignalWake();
    }
    return true;
}

std::uint64_t Reactor::Watch(EventHandler* handler, int fd, std::uint32_t events) {
    if (epoll_ < 0) {
        errno = EBADF;
        return 0;
    }
    std::uint32_t slot;
    std::uint32_t generation = 1;
    if (!freeSlots_.empty()) {
        slot = freeSlots_.back();
        generation = watched_[slot].generation + 1;
    } else {
        slot = static_cast<std::uint32_t>(watched_.size());
    }
    const std::uint64_t key = KeyOf(slot, generation);
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) {
        return 0;
    }
    const Watched w{handler, fd, events, true, events, true, false, generation, true};
    if (!freeSlots_.empty()) {
        freeSlots_.pop_back();
        watched_[slot] = w;
    } else {
        watched_.push_back(w);
    }
    return key;
}

Reactor::Watched* Reactor::Find(std::uint64_t key) {
    const std::uint64_t slot = (key & 0xFFFFFFFFu) - 1;
    if (slot >= watched_.size()) {
        return nullptr;
    }
    Watched& w = watched_[slot];
    return w.used && w.generation == static_cast<std::uint32_t>(key >> 32) ? &w : nullptr;
}

// The system is asked only when something changes: pausing and resuming are rare, and a
// watch that stays as it is costs nothing.
bool Reactor::Modify(std::uint64_t key, std::uint32_t events, bool inSet) {
    Watched* found = Find(key);
    if (found == nullptr) {
        errno = ENOENT;
        return false;
    }
    Watched& w = *found;
    if (dispatching_) {
        w.events = events;
        w.inSet = inSet;
        if (!w.changed) {
            w.changed = true;
            changed_.push_back(key);
        }
        return true;
    }
    const std::uint32_t wasEvents = w.events;
    const bool wasInSet = w.inSet;
    w.events = events;
    w.inSet = inSet;
    if (!Apply(key, w)) {
        const int error = errno;
        w.events = wasEvents;
        w.inSet = wasInSet;
        errno = error;
        return false;
    }
    return true;
}

bool Reactor::Apply(std::uint64_t key, Watched& w) {
    if (w.inSet == w.appliedInSet && (!w.inSet || w.events == w.appliedEvents)) {
        return true;
    }
    epoll_event ev{};
    ev.events = w.events;
    ev.data.u64 = key;
    int rc = 0;
    if (!w.inSet) {
        rc = epoll_ctl(epoll_, EPOLL_CTL_DEL, w.fd, nullptr);
    } else {
        rc = epoll_ctl(epoll_, w.appliedInSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, w.fd, &ev);
    }
    if (rc < 0) {
        return false;
    }
    w.appliedInSet = w.inSet;
    w.appliedEvents = w.events;
    return true;
}

void Reactor::ApplyChanges() {
    // A handler told of a refusal may change watches again: those join changed_ and are
    // taken in the next round.
    while (!changed_.empty()) {
        applying_.swap(changed_);
        for (const std::uint64_t key : applying_) {
            Watched* found = Find(key);
            if (found == nullptr) {
                continue;  // ended since
            }
            Watched& w = *found;
            w.changed = false;
            if (Apply(key, w)) {
                continue;
            }
            const int error = errno;
            if (w.appliedInSet) {
                (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, w.fd, nullptr);  // nothing more to say
            }
            w.appliedInSet = false;
            w.inSet = false;
            w.handler->HandleWatchFailure(error);  // may end the watch: `w` is stale then
        }
        applying_.clear();
    }
}

void Reactor::Unwatch(std::uint64_t key) {
    Watched* w = Find(key);
    if (w == nullptr) {
        return;
    }
    if (w->appliedInSet && epoll_ >= 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, w->fd, nullptr);
    }
    w->used = false;
    w->handler = nullptr;
    freeSlots_.push_back(static_cast<std::uint32_t>(w - watched_.data()));
}

}  // namespace kavrel
