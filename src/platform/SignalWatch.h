#pragma once
// Termination requests (SIGTERM, SIGINT, SIGHUP) as a readable descriptor instead of a handler:
// the signals are blocked for the process and delivered through a signalfd, so a loop
// watches Fd() and a blocked socket operation's hook may ask Take() between its slices.
// Construct it before any thread starts, so every thread inherits the blocked mask.

namespace kavrel {

class SignalWatch {
  public:
    SignalWatch() = default;
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Blocks the signals and opens the descriptor. False with *error set on failure; the
    // signals then keep their usual effect.
    bool Start(int* error);
    int Fd() const { return fd_; }
    // True when a request came since the last call; never waits.
    bool Take();

  private:
    int fd_ = -1;
};

}  // namespace kavrel
