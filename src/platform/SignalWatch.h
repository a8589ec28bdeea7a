#pragma once
// The signals the service answers, as a readable descriptor instead of a handler:
// termination requests (SIGTERM, SIGINT, SIGHUP) and status requests (SIGUSR1). The signals
// are blocked for the process and delivered through a signalfd, so a loop watches Fd().
// Construct it before any thread starts, so every thread inherits the blocked mask.

namespace kavrel {

class SignalWatch {
  public:
    // What came since the last Take(); several signals of one kind count as one.
    struct Requests {
        bool end = false;     // SIGTERM, SIGINT
        bool status = false;  // SIGUSR1
    };

    SignalWatch() = default;
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Blocks the signals and opens the descriptor. False with *error set on failure; the
    // signals then keep their usual effect.
    bool Start(int* error);
    int Fd() const { return fd_; }
    // Never waits.
    Requests Take();

  private:
    int fd_ = -1;
};

}  // namespace kavrel
