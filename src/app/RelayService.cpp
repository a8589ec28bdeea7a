#include "app/RelayService.h"

#include <poll.h>
#include <sys/epoll.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "app/JournalFields.h"
#include "app/ServiceStartLine.h"
#include "app/StatusReport.h"
#include "app/Translation.h"
#include "platform/Cp932.h"
#include "relay/LoggedTurn.h"
#include "relay/ReplaySection.h"
#include "traffic/AnswerRules.h"

namespace kavrel {
namespace {

// The window shows a check box value outside 0..2 as off and keeps it so; the service
// reads the file the same way.
void AsTheWindowShowsIt(std::int32_t& checkValue) {
    if (checkValue < 0 || checkValue > 2) {
        checkValue = 0;
    }
}

// The *ER* line that told why the relay stopped, in UTF-8 for a terminal.
std::string Said(const StopReason& why, const std::string& otherwise) {
    const std::string line = why.ErrorLine();
    return line.empty() ? otherwise : Cp932ToUtf8(line);
}

}  // namespace

RelayService::RelayService(const InstanceInfo& info, int outputFd, std::string programName)
    : info_(info),
      settings_(ReadRelaySettings(info.settingsPath)),
      log_(outputFd, info.logDirectory, settings_.values.autoSave, clock_),
      relay_(reactor_, *this, log_),
      programName_(std::move(programName)) {
    AsTheWindowShowsIt(settings_.values.hexDisplay);
    AsTheWindowShowsIt(settings_.values.autoSave);
    log_.SetStampDigits(settings_.values.stampDigits);
    relay_.SetClock(&clock_);
    // [SERVICE] OUTPUT=JSON: one JSON object a line, for the programs that gather logs.
    std::string output = ReadSettingText("SERVICE", "OUTPUT", "", info_.settingsPath);
    for (char& c : output) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (output == "JSON") {
        log_.SetJsonOutput(Cp932ToUtf8(info_.suffix));
        if (JournalFields::Available() && JournalFields::OutputIsJournal(outputFd)) {
            journal_ =
                std::make_unique<JournalFields>(log_, Cp932ToUtf8(info_.suffix), programName_);
            log_.AddListener(journal_.get());
        }
    }
    if (settings_.values.capture != 0) {
        capture_ = std::make_unique<CaptureFile>(info_.logDirectory, clock_, log_);
        relay_.SetTrafficSink(capture_.get());
    }
}

RelayService::~RelayService() = default;

void RelayService::TakeSignals() {
    const SignalWatch::Requests requests = signals_.Take();
    if (!stopRequested_ && requests.end) {
        stopRequested_ = true;
    }
    if (requests.status) {
        log_.AddOutputText(StatusReport(relay_, CounterClock::now(), std::time(nullptr)));
    }
}

std::string RelayService::OpenErrorText(int channel) const {
    const std::string port = ShownSettingsText(settings_.values.Port(channel));
    const SerialTexts& serial = settings_.values.Serial(channel);
    const std::string where =
        serial.chosen ? Fill(Tr("serial device %s"),
                             {ShownSettingsText(serial.device.value_or(std::string()))})
        : settings_.IsServer(channel)
            ? Fill(Tr("port %s"), {port})
            : Fill(Tr("%s port %s"), {ShownSettingsText(settings_.values.Address(channel)), port});
    return Fill(
        Tr("channel %s (%s) cannot be opened: %s"),
        {std::to_string(channel), where, Said(relay_.WhyStopped(), Tr("the log says why"))});
}

int RelayService::Run(std::string& error) {
    int code = 0;
    if (!signals_.Start(&code)) {
        error = Fill(Tr("cannot watch for termination signals: %s"), {std::strerror(code)});
        return 1;
    }
    if (!reactor_.Start(&code)) {
        error = Fill(Tr("cannot start the socket layer: %s"), {std::strerror(code)});
        return 1;
    }
    // The signals wake the same wait as the sockets.
    if (reactor_.Watch(this, signals_.Fd(), EPOLLIN) == 0) {
        error = Fill(Tr("cannot watch for termination signals: %s"), {std::strerror(errno)});
        return 1;
    }
    // After the signals are blocked: the exposer's threads must never take them.
    const std::string metricsAddress = ServiceMetrics::ReadAddress(info_.settingsPath);
    if (!metricsAddress.empty()) {
        metrics_ = ServiceMetrics::Start(metricsAddress, info_.suffix, relay_, reactor_, error);
        if (!metrics_) return 1;
    }
    const ServiceControl::Setting control = ServiceControl::Read(info_.settingsPath);
    if (control.web && control.address.empty()) {
        error = Tr("WEB=1 needs the control interface's address, CONTROL=<IPv4 address>:<port>");
        return 1;
    }
    if (control.web) {
        webFeed_ = std::make_unique<WebFeed>();
        log_.AddListener(webFeed_.get());
    }
    if (!control.address.empty()) {
        controlInterface_ =
            ServiceControl::Start(control, programName_, control_, reactor_, error, webFeed_.get());
        if (!controlInterface_) return 1;
    }
    if (control.web) {
        // Plain while it is on: whoever reaches the address sees the page.
        const std::string host = control.address.substr(0, control.address.rfind(':'));
        std::fprintf(stderr, "%s\n",
                     Fill(Tr("%s: the web view is on at http://%s:%s/"),
                          {programName_, host, std::to_string(controlInterface_->Port())})
                         .c_str());
    }
    ReadRules();
    if (!StartReplay(error)) return 1;
    failedChannel_ = relay_.StartUnattended();
    while (!stopRequested_) {
        outputCatchUp_.Follow();
        // The start is over once no channel is being opened any more.
        if (!started_ && failedChannel_ != 0) {
            error = OpenErrorText(failedChannel_);
            return 1;
        }
        started_ = started_ || !relay_.Opening();
        if (started_ && !running_) {
            error = Fill(Tr("the relay stopped: a channel could not be kept open: %s"),
                         {Said(relay_.WhyStopped(), Tr("the log says why"))});
            return 1;
        }
        // With a capture file, the loop wakes at least once a second to flush it.
        if (!RunLoggedTurn(reactor_, log_, std::chrono::milliseconds(capture_ ? 1000 : -1))) {
            error = Fill(Tr("cannot wait for events: %s"), {std::strerror(errno)});
            End();
            return 1;
        }
        if (capture_ && std::chrono::steady_clock::now() - lastFlush_ >= std::chrono::seconds(1)) {
            capture_->Flush();
            lastFlush_ = std::chrono::steady_clock::now();
        }
    }
    End();
    return 0;
}

// The rules file beside the settings file: read whole, or every rule stays off with the
// *ER* line that says which rule and why. Rules that are on are told on standard error,
// since they answer in the other side's place.
void RelayService::ReadRules() {
    const std::string path = RulesPathFor(info_.settingsPath);
    const RulesFile file = ApplyRulesFile(control_, log_, path);
    if (!file.Ok()) {
        const std::string name = std::filesystem::path(path).filename().string();
        std::fprintf(stderr, "%s: %s\n", programName_.c_str(),
                     Cp932ToUtf8("*ER* " + name + " " + file.error).c_str());
        return;
    }
    int on = 0;
    for (const AnswerRule& rule : file.rules) on += rule.on ? 1 : 0;
    if (on > 0) {
        std::fprintf(stderr, "%s\n",
                     Fill(Tr("%s: automatic answers: %s rule(s) on from %s"),
                          {programName_, std::to_string(on), path})
                         .c_str());
    }
}

// [REPLAY] of the settings file: a replay that cannot be set up as asked stops the start,
// since relaying in its place would not be what the user asked for.
bool RelayService::StartReplay(std::string& error) {
    ReplaySetup setup = ReadReplaySection(info_.settingsPath);
    if (!setup.Ok()) {
        error = info_.settingsPath + ": " + setup.error;
        return false;
    }
    if (!setup.on) return true;
    std::fprintf(stderr, "%s\n",
                 Fill(Tr("%s: replaying conversation %s of %s on channel %s (%s turns)"),
                      {programName_, std::to_string(setup.stream), setup.capture,
                       std::to_string(setup.settings.channel), std::to_string(setup.turns.size())})
                     .c_str());
    if (!setup.skipped.empty()) {
        std::fprintf(stderr, "%s: %s\n", programName_.c_str(), setup.skipped.c_str());
    }
    relay_.StartReplay(std::move(setup.turns), setup.settings);
    return true;
}

// Relays what has already arrived for a moment, closes both channels in order, then lets
// the closed connections drain so that their peers see an orderly end.
void RelayService::End() {
    if (metrics_) metrics_->BeginStop();
    // No request acts on the relay once its end has begun.
    if (controlInterface_) controlInterface_->BeginStop();
    auto end = std::chrono::steady_clock::now() + kDrainBudget;
    while (std::chrono::steady_clock::now() < end) {
        pollfd ready{reactor_.Fd(), POLLIN, 0};
        // Quiet for a moment with every block out: nothing more has arrived.
        if (poll(&ready, 1, 20) <= 0 && !relay_.Holding()) {
            break;
        }
        reactor_.ProcessPending();
    }
    relay_.DisconnectAll();
    end = std::chrono::steady_clock::now() + LingeringCloses::kLimit;
    while (relay_.Lingering() > 0 && std::chrono::steady_clock::now() < end) {
        reactor_.RunOnce(
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    }
}

}  // namespace kavrel
