#pragma once
// The socket layer's event reactor and the posted-message queue, on one thread.
//
// One epoll descriptor watches every registered socket and an eventfd that signals posted
// messages; whoever runs the thread's loop watches Fd() for readability and calls
// ProcessPending(). Socket readiness is turned into notifications (TcpSocket::On*), which
// post messages; messages are dispatched one at a time in post order. A socket is reported
// once, then not again until it is re-armed. A socket that is unregistered is forgotten at
// once, so events of it that were already fetched reach nobody.
// Timers post their message when due, through a timerfd in the same epoll set, so every
// loop that watches Fd() gets them without a timer of its own.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

#include "platform/MessageTarget.h"

struct epoll_event;

namespace kavrel {

class TcpSocket;

class Reactor {
  public:
    Reactor() = default;
    ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // Starts the socket layer. Returns false with *error set when the system refuses.
    bool Start(int* error);
    bool Started() const { return epoll_ >= 0; }
    // Readable whenever notifications or posted messages wait.
    int Fd() const { return epoll_; }

    // Queues a message for `target`. Never dispatches at once.
    void Post(MessageTarget* target, unsigned message, std::uintptr_t first, std::intptr_t second);
    // Drops queued messages and timers for a target that is going away.
    void DiscardMessagesFor(const MessageTarget* target);

    // Posts (message, first, 0) to `target` once `delay` has passed: once, not repeatedly.
    // Returns the timer's id (never 0, never reused); 0 when the system refuses the timer.
    std::uint64_t StartTimer(std::chrono::milliseconds delay, MessageTarget* target,
                             unsigned message, std::uintptr_t first);
    // Forgets a timer that has not posted yet; an unknown or fired id is ignored.
    void StopTimer(std::uint64_t id);
    std::size_t PendingTimers() const { return timers_.size(); }
    std::size_t QueuedMessages() const { return queue_.size(); }

    // Delivers ready notifications and dispatches queued messages until nothing is left or
    // `budget` has passed. Returns true when work remains (Fd() then stays readable).
    bool ProcessPending(std::chrono::milliseconds budget = std::chrono::milliseconds(50));
    // Waits up to `timeout` for work, then processes it. For tests and tools without a GUI.
    void RunOnce(std::chrono::milliseconds timeout);

    // While a socket operation blocks, `hook` runs every kBlockedSlice, so that the caller
    // can repaint its windows; it must not start socket work. Meanwhile ProcessPending
    // delivers nothing: notifications and messages wait until the operation has returned.
    static constexpr std::chrono::milliseconds kBlockedSlice{50};
    void SetWhileBlocked(std::function<void()> hook) { whileBlocked_ = std::move(hook); }
    bool Blocking() const { return blockingCalls_ > 0; }
    void EnterBlocking() {
        ++blockingCalls_;
        ++round_;
    }
    void LeaveBlocking() { --blockingCalls_; }
    void WhileBlocked();

    // Ends every waiting socket operation at once: the one waiting now and any later one
    // that would have to wait fail with ECANCELED, until ResumeWaits(). Operations that can
    // finish without waiting still do. The one entry point for a user's command or a
    // signal that must not wait for a slow peer.
    void CancelWaits() { waitsCancelled_ = true; }
    void ResumeWaits() { waitsCancelled_ = false; }
    bool WaitsCancelled() const { return waitsCancelled_; }

    // Identities handed out to sockets; never reused in the life of the reactor.
    std::uint64_t NewId() { return ++lastId_; }
    // Changes whenever the reactor looks for notifications or a socket operation starts to
    // block: a report taken in the current round still tells the socket's state now.
    std::uint64_t Round() const { return round_; }

    // Used by TcpSocket. Events are EPOLL* bits. A registered socket is armed: its next
    // report reaches it, and it is disarmed until Rearm.
    bool Register(TcpSocket* socket, std::uint64_t key, int fd, std::uint32_t events);
    bool Rearm(std::uint64_t key, int fd, std::uint32_t events);
    void Unregister(std::uint64_t key, int fd);

  private:
    struct Posted {
        MessageTarget* target;
        unsigned message;
        std::uintptr_t first;
        std::intptr_t second;
    };
    // The system watches level-triggered, so arming again costs nothing while the watched
    // events stay the same. A disarmed socket that is reported again is taken out of the
    // set (muted) until it is re-armed, so it cannot keep the loop awake meanwhile.
    struct Watched {
        TcpSocket* socket;
        int fd;
        std::uint32_t events;
        bool armed;
        bool muted;
    };
    struct Timer {
        std::uint64_t id;
        std::chrono::steady_clock::time_point due;
        Posted posted;
    };

    bool CollectNotifications();
    void Deliver(const epoll_event& event);
    void Mute(Watched& watched);
    void Wake();
    void SignalWake();
    void PostDueTimers();
    bool ArmTimerFd();

    int epoll_ = -1;
    int wake_ = -1;
    int timerFd_ = -1;
    bool wakePending_ = false;
    bool dispatching_ = false;
    std::uint64_t round_ = 0;
    int blockingCalls_ = 0;
    bool inWhileBlocked_ = false;
    bool waitsCancelled_ = false;
    std::function<void()> whileBlocked_;
    std::uint64_t lastId_ = 0;
    std::unordered_map<std::uint64_t, Watched> sockets_;
    std::deque<Posted> queue_;
    std::vector<Timer> timers_;  // in the order they were started
};

}  // namespace kavrel
