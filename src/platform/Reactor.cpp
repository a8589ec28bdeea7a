#include "platform/Reactor.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/TcpSocket.h"

namespace kavrel {
namespace {
constexpr std::uint64_t kWakeKey = 0;
// Socket keys come from NewId(), which never hands this out.
constexpr std::uint64_t kTimerKey = ~std::uint64_t{0};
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

void Reactor::Post(MessageTarget* target, unsigned message, std::uintptr_t first,
                   std::intptr_t second) {
    queue_.push_back(Posted{target, message, first, second});
    Wake();
}

void Reactor::DiscardMessagesFor(const MessageTarget* target) {
    std::erase_if(queue_, [target](const Posted& p) { return p.target == target; });
    if (std::erase_if(timers_, [target](const Timer& t) { return t.posted.target == target; }) >
        0) {
        ArmTimerFd();
    }
}

std::uint64_t Reactor::StartTimer(std::chrono::milliseconds delay, MessageTarget* target,
                                  unsigned message, std::uintptr_t first) {
    if (timerFd_ < 0) {
        return 0;
    }
    const std::uint64_t id = NewId();
    const auto due =
        std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0));
    timers_.push_back(Timer{id, due, Posted{target, message, first, 0}});
    if (!ArmTimerFd()) {
        timers_.pop_back();
        return 0;
    }
    return id;
}

void Reactor::StopTimer(std::uint64_t id) {
    if (std::erase_if(timers_, [id](const Timer& t) { return t.id == id; }) > 0) {
        ArmTimerFd();
    }
}

// The timerfd always stands for the earliest pending timer, or is disarmed without one.
bool Reactor::ArmTimerFd() {
    itimerspec setting{};
    if (!timers_.empty()) {
        auto earliest = timers_.front().due;
        for (const Timer& t : timers_) {
            earliest = std::min(earliest, t.due);
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            earliest - std::chrono::steady_clock::now());
        // Zero would disarm the timerfd: a timer that is already due fires in 1 ns.
        const long long ns = std::max<long long>(left.count(), 1);
        setting.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        setting.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    return timerfd_settime(timerFd_, 0, &setting, nullptr) == 0;
}

// Due timers become queued messages, earliest first, in start order among equals.
void Reactor::PostDueTimers() {
    std::uint64_t expirations;
    (void)!read(timerFd_, &expirations, sizeof expirations);  // EAGAIN: already taken
    const auto now = std::chrono::steady_clock::now();
    std::vector<Timer> due;
    std::erase_if(timers_, [&](const Timer& t) {
        if (t.due > now) {
            return false;
        }
        due.push_back(t);
        return true;
    });
    std::stable_sort(due.begin(), due.end(),
                     [](const Timer& a, const Timer& b) { return a.due < b.due; });
    for (const Timer& t : due) {
        queue_.push_back(t.posted);
    }
    ArmTimerFd();
}

bool Reactor::CollectNotifications() {
    if (epoll_ < 0) {
        return false;
    }
    ++round_;
    epoll_event events[kBatch];
    int n = epoll_wait(epoll_, events, kBatch, 0);
    if (n <= 0) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        Deliver(events[i]);
    }
    return n == kBatch;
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
    // An earlier notification of this batch may have closed the socket.
    auto it = sockets_.find(key);
    if (it == sockets_.end()) {
        return;
    }
    Watched& watched = it->second;
    if (!watched.armed) {
        Mute(watched);  // its last report has not been answered yet
        return;
    }
    watched.armed = false;
    watched.socket->HandleEvents(event.events);  // may unregister it: `watched` is gone then
}

// Should the system refuse, the socket stays in the set and is reported again, which is
// still answered by another try here, never by a second notification.
void Reactor::Mute(Watched& watched) {
    if (epoll_ctl(epoll_, EPOLL_CTL_DEL, watched.fd, nullptr) == 0) {
        watched.muted = true;
    }
}

void Reactor::WhileBlocked() {
    if (!whileBlocked_ || inWhileBlocked_) {
        return;
    }
    inWhileBlocked_ = true;
    whileBlocked_();
    inWhileBlocked_ = false;
}

bool Reactor::ProcessPending(std::chrono::milliseconds budget) {
    if (Blocking()) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + budget;
    // A modal box's loop may run this again inside a command; the outer call goes on after.
    const bool nested = dispatching_;
    dispatching_ = true;
    bool more = true;
    while (more) {
        const bool moreEvents = CollectNotifications();
        if (queue_.empty() && !moreEvents) {
            more = false;
            break;
        }
        if (!queue_.empty()) {
            Posted p = queue_.front();
            queue_.pop_front();
            p.target->OnMessage(p.message, p.first, p.second);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    dispatching_ = nested;
    // Out of budget: keep the descriptor readable so the loop comes back for the rest.
    if (more && !queue_.empty()) {
        SignalWake();
    }
    return more;
}

void Reactor::RunOnce(std::chrono::milliseconds timeout) {
    if (epoll_ < 0) {
        return;
    }
    if (queue_.empty()) {
        pollfd pfd{epoll_, POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(timeout.count()));
    }
    ProcessPending(timeout);
}

bool Reactor::Register(TcpSocket* socket, std::uint64_t key, int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) {
        return false;
    }
    sockets_[key] = Watched{socket, fd, events, true, false};
    return true;
}

bool Reactor::Rearm(std::uint64_t key, int fd, std::uint32_t events) {
    auto it = sockets_.find(key);
    if (it == sockets_.end()) {
        errno = ENOENT;
        return false;
    }
    Watched& watched = it->second;
    if (watched.muted || watched.events != events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = key;
        if (epoll_ctl(epoll_, watched.muted ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) < 0) {
            return false;
        }
        watched.muted = false;
        watched.events = events;
    }
    watched.armed = true;
    return true;
}

void Reactor::Unregister(std::uint64_t key, int fd) {
    auto it = sockets_.find(key);
    const bool inSet = it == sockets_.end() || !it->second.muted;
    if (it != sockets_.end()) {
        sockets_.erase(it);
    }
    if (inSet && epoll_ >= 0 && fd >= 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    }
}

}  // namespace kavrel
