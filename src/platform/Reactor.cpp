#include "platform/Reactor.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/TcpSocket.h"

namespace kavrel {
namespace {
constexpr std::uint64_t kWakeKey = 0;
constexpr int kBatch = 64;
}  // namespace

Reactor::~Reactor() {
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
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) < 0) {
        *error = errno;
        close(wake);
        close(ep);
        return false;
    }
    epoll_ = ep;
    wake_ = wake;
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
}

bool Reactor::CollectNotifications() {
    if (epoll_ < 0) {
        return false;
    }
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
    // An earlier notification of this batch may have closed the socket.
    auto it = sockets_.find(key);
    if (it != sockets_.end()) {
        it->second->HandleEvents(event.events);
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

// An answer often follows at once. Sleeping in the kernel until it comes (or the linger
// passes) answers it without a trip through the caller's loop, and unlike watching in a
// busy loop it leaves the processor to the peers that are to answer. True when work came.
bool Reactor::Linger() {
    if (linger_.count() <= 0 || epoll_ < 0) {
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + linger_;
    while (queue_.empty()) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            break;
        }
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
        timespec timeout{static_cast<time_t>(nanoseconds.count() / 1000000000),
                         static_cast<long>(nanoseconds.count() % 1000000000)};
        epoll_event ready;
        const int n = epoll_pwait2(epoll_, &ready, 1, &timeout, nullptr);
        if (n < 0 && errno == ENOSYS) {
            linger_ = std::chrono::microseconds::zero();  // an older kernel: no lingering
            break;
        }
        if (n < 0 && errno != EINTR) {
            break;
        }
        if (n > 0) {
            Deliver(ready);  // a one-shot report is not given twice: hand it over now
        }
    }
    return !queue_.empty();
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
        bool moreEvents = CollectNotifications();
        if (queue_.empty() && !moreEvents) {
            moreEvents = Linger();
        }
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
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = key;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) {
        return false;
    }
    sockets_[key] = socket;
    return true;
}

bool Reactor::Rearm(std::uint64_t key, int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = key;
    return epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Reactor::Unregister(std::uint64_t key, int fd) {
    sockets_.erase(key);
    if (epoll_ >= 0 && fd >= 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    }
}

}  // namespace kavrel
