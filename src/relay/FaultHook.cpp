#include "relay/FaultHook.h"

#include <cerrno>
#include <chrono>
#include <string>

#include "log/LogCatalogue.h"
#include "relay/ConnectionSlots.h"
#include "relay/RunSettings.h"
#include "relay/StopReason.h"

namespace kavrel {
namespace {

// CLOSETIME or RESETTIME running on a connection; 0 while none.
struct TimeLimit : HookState {
    std::uint64_t timer = 0;
};

}  // namespace

FaultHook::~FaultHook() {
    core_.Loop().Forget(this);
}

// Faults from the settings file are told at 接続, so that nobody relays through a broken
// link by mistake.
void FaultHook::TakeSettings() {
    const bool before = Any();
    for (int n : {1, 2}) {
        const LinkFaults& faults = core_.Run().Of(n).faults;
        dropped_[n - 1] = 0;
        if (faults == faults_[n - 1]) {
            if (faults.Any()) LogFaults(n);
            continue;
        }
        faults_[n - 1] = faults;
        LogFaults(n);
    }
    if (before || Any()) {
        core_.FaultsChanged(Any());
    }
}

bool FaultHook::Set(int n, const LinkFaults& faults) {
    if (n != 1 && n != 2) {
        return false;
    }
    // A datagram has no reset: the faults in force stay and the line says why.
    const ChannelRun& run = core_.Run().Of(n);
    if (run.udp && (faults.resetAfter > 0 || faults.resetTime > 0)) {
        const FaultEnd end = faults.resetAfter > 0 ? FaultEnd{faults.resetAfter, true, "RESETAFTER"}
                                                   : FaultEnd{faults.resetTime, true, "RESETTIME"};
        line_ = StopReason{n, run.server ? "SERVER" : run.address, run.port, EINVAL,
                           UdpNoResetText(end.Named())}
                    .ErrorLine();
        core_.Log(line_);
        return false;
    }
    faults_[n - 1] = faults;
    dropped_[n - 1] = 0;
    LogFaults(n);
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        Connection* connection = core_.At(n, slot);
        if (connection != nullptr && connection->Open()) {
            Apply(*connection);
        }
    }
    core_.FaultsChanged(Any());
    return true;
}

void FaultHook::LogFaults(int n) {
    const std::string named = faults_[n - 1].Describe();
    FormatLogLine(line_, LogEntry::Fault, n, named.empty() ? kNoFaultText : named,
                  std::string_view());
    core_.Log(line_);
}

void FaultHook::OnOpened(Connection& connection, bool /*accepted*/) {
    Apply(connection);
}

// The shaper copies a block whose bit flips in the window's display style.
void FaultHook::Apply(Connection& connection) {
    connection.SetFaults(&faults_[connection.Channel() - 1]);
    StartTime(connection);
}

// Like the byte counts, the time counts from when the fault was set or the connection opened.
void FaultHook::StartTime(Connection& connection) {
    TimeLimit* limit = FindState<TimeLimit>(connection);
    if (limit != nullptr) {
        core_.Loop().StopTimer(limit->timer);
        limit->timer = 0;
    }
    const FaultEnd end = faults_[connection.Channel() - 1].TimeEnd();
    if (end.count == 0) return;
    const int n = connection.Channel();
    const std::uint64_t id = connection.Id();
    StateOf<TimeLimit>(connection).timer = core_.Loop().StartTimer(
        std::chrono::seconds(end.count), this, [this, n, id] { OnTime(n, id); });
}

void FaultHook::OnTime(int n, std::uint64_t id) {
    Connection* connection = core_.FindOpen(n, id);
    if (connection == nullptr) return;
    StateOf<TimeLimit>(*connection).timer = 0;
    const FaultEnd end = faults_[n - 1].TimeEnd();
    CloseForFault(*connection, end.Named(), end.reset);
}

void FaultHook::OnClosing(Connection& connection) {
    if (TimeLimit* limit = FindState<TimeLimit>(connection)) {
        core_.Loop().StopTimer(limit->timer);
        limit->timer = 0;
    }
}

int FaultHook::CloseAll(int n, bool reset) {
    if (n != 1 && n != 2) return 0;
    int closed = 0;
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        Connection* connection = core_.At(n, slot);
        if (connection != nullptr && connection->Open()) {
            CloseForFault(*connection, reset ? "RESET" : "CLOSE", reset);
            ++closed;
        }
    }
    return closed;
}

// What the connection still held is not sent: the link broke under it.
void FaultHook::CloseForFault(Connection& connection, std::string_view named, bool reset) {
    connection.DropOutput();
    core_.Lose(connection, ConnectionEnding{.reset = reset, .fault = named});
}

// REFUSE closes every new connection at once, DROPFIRST the first n since it was set.
bool FaultHook::Admits(Connection& connection) {
    const int n = connection.Channel();
    const LinkFaults& faults = faults_[n - 1];
    std::string fault;
    if (faults.refuse) {
        fault = "REFUSE=1";
    } else if (dropped_[n - 1] < faults.dropFirst) {
        ++dropped_[n - 1];
        fault = "DROPFIRST=" + std::to_string(faults.dropFirst);
    } else {
        return true;
    }
    core_.LogAbout(LogEntry::PeerRefused, n, connection, FaultActedText(fault));
    connection.Transport().Close();
    return false;
}

// CLOSEAFTER closes in order, RESETAFTER resets; what the connection still held is not sent.
void FaultHook::LimitReached(Connection& connection, bool reset) {
    const int n = connection.Channel();
    if (!connection.Open() || core_.At(n, connection.slot) != &connection) {
        return;
    }
    CloseForFault(connection, faults_[n - 1].ByteEnd().Named(), reset);
}

}  // namespace kavrel
