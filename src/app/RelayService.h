#pragma once
// The relay without a window: the service's composition root beside the window. It reads
// the instance's settings once, opens both channels at start, runs the reactor's loop,
// writes every log line to standard output (and the day files while LISTSAVE is on) and
// ends in order on SIGTERM or SIGINT. It never writes the settings file. SIGUSR1 prints the
// connection table to the output, which takes it as it takes the log's lines; [SERVICE] METRICS
// serves the counters to Prometheus, and [SERVICE] CONTROL the control interface.
//
// Ending (SIGTERM, SIGINT, SIGHUP): what has already arrived is relayed for a moment, then
// every connection and listener is closed with its line, and the closed connections drain
// briefly so that their peers see an orderly end.
// Thread: the main thread only; one per process.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/JournalFields.h"
#include "app/OutputCatchUp.h"
#include "app/ServiceControl.h"
#include "app/ServiceMetrics.h"
#include "app/WebFeed.h"
#include "log/CaptureFile.h"
#include "log/ServiceLog.h"
#include "log/SystemClock.h"
#include "platform/EventHandler.h"
#include "platform/InstanceInfo.h"
#include "platform/Reactor.h"
#include "platform/SignalWatch.h"
#include "relay/Relay.h"
#include "relay/RelayControl.h"
#include "relay/RelaySettings.h"
#include "relay/RelayWindow.h"

namespace kavrel {

class RelayService : public RelayWindow, private EventHandler {
  public:
    // How long the end waits for what has already arrived to be relayed.
    static constexpr std::chrono::milliseconds kDrainBudget{1000};

    // `outputFd` receives the log lines; `errors` the one-line reasons of a failure.
    // `programName` begins the control interface's lines on standard error.
    RelayService(const InstanceInfo& info, int outputFd, std::string programName = "kavreld");
    ~RelayService() override;
    RelayService(const RelayService&) = delete;
    RelayService& operator=(const RelayService&) = delete;

    // Runs until a termination request (0) or a failure (1, after one line in `error`).
    int Run(std::string& error);

    // RelayWindow: plain values from the settings file; of what the relay tells, only its
    // state and a failed opening matter here.
    const SettingsValues& Settings() const override { return settings_.values; }
    bool IsServer(int channel) const override { return settings_.IsServer(channel); }
    void SetRunning(bool running) override { running_ = running; }
    void OpenFailed(int channel) override { failedChannel_ = channel; }

  private:
    // The signals' descriptor is readable: a termination or status request waits.
    void HandleEvents(std::uint32_t) override { TakeSignals(); }
    void TakeSignals();
    std::string OpenErrorText(int channel) const;
    void End();
    void ReadRules();
    bool StartReplay(std::string& error);

    const InstanceInfo info_;
    RelaySettings settings_;
    Reactor reactor_;
    SystemClock clock_;
    SignalWatch signals_;
    ServiceLog log_;
    std::unique_ptr<JournalFields> journal_;  // OUTPUT=JSON under systemd
    // WEB=1; outlives the relay that logs to it and the control interface that reads it.
    std::unique_ptr<WebFeed> webFeed_;
    OutputCatchUp outputCatchUp_{reactor_, log_};
    // The capture file with [DATA] PCAP=1; outlives the relay that writes it.
    std::unique_ptr<CaptureFile> capture_;
    std::chrono::steady_clock::time_point lastFlush_{};
    Relay relay_;
    RelayControlOver control_{relay_};         // what the control interface acts through
    std::unique_ptr<ServiceMetrics> metrics_;  // reads relay_, times with reactor_
    const std::string programName_;
    std::unique_ptr<ServiceControl> controlInterface_;  // acts on relay_ through reactor_
    bool running_ = false;
    bool started_ = false;
    int failedChannel_ = 0;
    bool stopRequested_ = false;
};

}  // namespace kavrel
