#pragma once
// The relay without a window: the service's composition root beside the window. It reads
// the instance's settings once, opens both channels at start, runs the reactor's loop,
// writes every log line to standard output (and the day files while LISTSAVE is on) and
// ends in order on SIGTERM or SIGINT. It never writes the settings file.
//
// Ending: a termination request that comes while a send or connection attempt waits ends
// that wait through the reactor's cancel path; once the relay's work has unwound, what has
// already arrived is relayed, and every connection and listener is closed with its line.
// Thread: the main thread only; one per process.

#include <cstdint>
#include <string>

#include "log/ServiceLog.h"
#include "log/SystemClock.h"
#include "platform/InstanceInfo.h"
#include "platform/MessageTarget.h"
#include "platform/Reactor.h"
#include "platform/SignalWatch.h"
#include "relay/Relay.h"
#include "relay/RelaySettings.h"
#include "relay/RelayWindow.h"

namespace kavrel {

class RelayService : public RelayWindow, public MessageTarget {
  public:
    // How long the end waits for what has already arrived to be relayed.
    static constexpr std::chrono::milliseconds kDrainBudget{1000};

    // `outputFd` receives the log lines; `errors` the one-line reasons of a failure.
    RelayService(const InstanceInfo& info, int outputFd);
    ~RelayService() override;
    RelayService(const RelayService&) = delete;
    RelayService& operator=(const RelayService&) = delete;

    // Runs until a termination request (0) or a failure (1, after one line in `error`).
    int Run(std::string& error);

    // RelayWindow: plain values from the settings file; there are no controls.
    void ReadValues() override {}
    void WriteValues() override {}
    WindowValues& Values() override { return settings_.values; }
    bool IsServer(int channel) const override { return settings_.IsServer(channel); }
    void SetChannelLocked(int, bool) override {}
    void SetRunning(bool running) override { running_ = running; }
    void ToggleTrayIcon() override {}

    // MessageTarget: the sockets' messages and the retry timers go to the relay.
    void OnMessage(unsigned message, std::uintptr_t first, std::intptr_t second) override;

  private:
    void TakeSignals();
    void End();

    const InstanceInfo info_;
    RelaySettings settings_;
    Reactor reactor_;
    SystemClock clock_;
    SignalWatch signals_;
    ServiceLog log_;
    Relay relay_;
    bool running_ = false;
    bool started_ = false;
    bool stopRequested_ = false;
    bool ending_ = false;
};

}  // namespace kavrel
