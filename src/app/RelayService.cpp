#include "app/RelayService.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/StatusReport.h"
#include "platform/FileWriting.h"
#include "relay/Messages.h"

namespace kavrel {
namespace {

// The window shows a check box value outside 0..2 as off and keeps it so; the service
// reads the file the same way.
void AsTheWindowShowsIt(std::int32_t& checkValue) {
    if (checkValue < 0 || checkValue > 2) {
        checkValue = 0;
    }
}

}  // namespace

RelayService::RelayService(const InstanceInfo& info, int outputFd)
    : info_(info),
      outputFd_(outputFd),
      settings_(ReadRelaySettings(info.settingsPath)),
      log_(outputFd, info.logDirectory, settings_.values.autoSave, clock_),
      relay_(reactor_, this, *this, log_) {
    AsTheWindowShowsIt(settings_.values.hexDisplay);
    AsTheWindowShowsIt(settings_.values.autoSave);
}

RelayService::~RelayService() {
    reactor_.DiscardMessagesFor(this);
}

void RelayService::TakeSignals() {
    const SignalWatch::Requests requests = signals_.Take();
    if (!stopRequested_ && requests.end) {
        stopRequested_ = true;
        // Whatever waits now, or would wait later, ends at once.
        reactor_.CancelWaits();
    }
    if (requests.status) {
        WriteAll(outputFd_, StatusReport(relay_, CounterClock::now(), std::time(nullptr)));
    }
}

void RelayService::OnMessage(unsigned message, std::uintptr_t first, std::intptr_t second) {
    // Ending: no new connection attempts.
    if (ending_ && (message == msg::kRetryCh1 || message == msg::kRetryCh2)) {
        return;
    }
    relay_.Dispatch(message, first, second);
}

int RelayService::Run(std::string& error) {
    int code = 0;
    if (!signals_.Start(&code)) {
        error = std::string("cannot watch for termination signals: ") + std::strerror(code);
        return 1;
    }
    if (!reactor_.Start(&code)) {
        error = std::string("cannot start the socket layer: ") + std::strerror(code);
        return 1;
    }
    // A request while a send or a connection attempt waits ends the wait.
    reactor_.SetWhileBlocked([this] { TakeSignals(); });
    // After the signals are blocked: the exposer's threads must never take them.
    const std::string metricsAddress = ServiceMetrics::ReadAddress(info_.settingsPath);
    if (!metricsAddress.empty()) {
        metrics_ = ServiceMetrics::Start(metricsAddress, info_.suffix, relay_, reactor_, error);
        if (!metrics_) return 1;
    }

    const int failed = relay_.StartUnattended();
    TakeSignals();
    if (failed != 0 && !stopRequested_) {
        const std::string address =
            IsServer(failed) ? std::string("port ") + Values().Port(failed)
                             : Values().Address(failed) + " port " + Values().Port(failed);
        error = "channel " + std::to_string(failed) + " (" + address +
                ") cannot be opened: " + std::strerror(relay_.LastOpenError());
        return 1;
    }
    started_ = true;

    while (!stopRequested_) {
        if (!running_) {
            error = "the relay stopped: a channel could not be kept open (the log says why)";
            return 1;
        }
        pollfd watched[] = {{reactor_.Fd(), POLLIN, 0}, {signals_.Fd(), POLLIN, 0}};
        if (poll(watched, 2, -1) < 0 && errno != EINTR) {
            error = std::string("cannot wait for events: ") + std::strerror(errno);
            End();
            return 1;
        }
        TakeSignals();
        if (!stopRequested_) {
            reactor_.ProcessPending();
        }
    }
    End();
    return 0;
}

// Relays what has already arrived, with every wait cancelled so a stalled receiver cannot
// hold the end, then closes both channels in order.
void RelayService::End() {
    ending_ = true;
    if (metrics_) metrics_->BeginStop();
    reactor_.CancelWaits();
    reactor_.ProcessPending(kDrainBudget);
    relay_.DisconnectAll();
}

}  // namespace kavrel
