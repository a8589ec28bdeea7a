// Faults on purpose: taken from the settings at 接続 or set while the relay runs, handed to
// the connections' output queues, and the accepts and closes they cause, each with a line
// naming the fault.

#include "log/LogCatalogue.h"
#include "relay/Relay.h"

namespace kavrel {

// Faults from the settings file are told at 接続, so that nobody relays through a broken
// link by mistake.
void Relay::TakeSettingsFaults() {
    const bool before = AnyFault();
    for (int n : {1, 2}) {
        const LinkFaults& faults = run_.Of(n).faults;
        faultDropped_[n - 1] = 0;
        if (faults == faults_[n - 1]) {
            if (faults.Any()) LogFaults(n);
            continue;
        }
        faults_[n - 1] = faults;
        LogFaults(n);
    }
    if (before || AnyFault()) {
        window_.FaultsChanged(AnyFault());
    }
}

void Relay::SetFaults(int n, const LinkFaults& faults) {
    if (n != 1 && n != 2) {
        return;
    }
    faults_[n - 1] = faults;
    faultDropped_[n - 1] = 0;
    LogFaults(n);
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        Connection* connection = GetChannel(n).connections.At(slot);
        if (connection != nullptr && connection->Open()) {
            ApplyFaults(*connection);
        }
    }
    window_.FaultsChanged(AnyFault());
}

void Relay::LogFaults(int n) {
    const std::string named = faults_[n - 1].Describe();
    FormatLogLine(line_, LogEntry::Fault, n, named.empty() ? kNoFaultText : named,
                  std::string_view());
    Log(line_);
}

// A connection without faults on its output keeps the plain path; the window's hex setting
// is for the copy a flipped bit makes.
void Relay::ApplyFaults(Connection& connection) {
    connection.SetFaults(&faults_[connection.Channel() - 1]);
    StartFaultTime(connection);
}

// Like the byte counts, the time counts from when the fault was set or the connection opened.
void Relay::StartFaultTime(Connection& connection) {
    reactor_.StopTimer(connection.faultTimeTimer);
    connection.faultTimeTimer = 0;
    const FaultEnd end = faults_[connection.Channel() - 1].TimeEnd();
    if (end.count == 0) return;
    const int n = connection.Channel();
    const std::uint64_t id = connection.Id();
    connection.faultTimeTimer = reactor_.StartTimer(std::chrono::seconds(end.count), this,
                                                    [this, n, id] { OnFaultTime(n, id); });
}

void Relay::OnFaultTime(int n, std::uint64_t id) {
    Connection* connection = FindOpen(n, id);
    if (connection == nullptr) return;
    connection->faultTimeTimer = 0;
    const FaultEnd end = faults_[n - 1].TimeEnd();
    CloseForFault(*connection, end.Named(), end.reset);
}

int Relay::CloseByFault(int n, bool reset) {
    if (n != 1 && n != 2) return 0;
    int closed = 0;
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        Connection* connection = GetChannel(n).connections.At(slot);
        if (connection != nullptr && connection->Open()) {
            CloseForFault(*connection, reset ? "RESET" : "CLOSE", reset);
            ++closed;
        }
    }
    return closed;
}

// What the connection still held is not sent: the link broke under it.
void Relay::CloseForFault(Connection& connection, std::string_view named, bool reset) {
    connection.DropOutput();
    ConnectionLost(connection.Channel(), connection.slot, Ending{.reset = reset, .fault = named});
}

// REFUSE closes every new connection at once, DROPFIRST the first n since it was set.
bool Relay::FaultTurnsAway(int n, Connection& connection) {
    const LinkFaults& faults = faults_[n - 1];
    std::string fault;
    if (faults.refuse) {
        fault = "REFUSE=1";
    } else if (faultDropped_[n - 1] < faults.dropFirst) {
        ++faultDropped_[n - 1];
        fault = "DROPFIRST=" + std::to_string(faults.dropFirst);
    } else {
        return false;
    }
    LogAbout(LogEntry::PeerRefused, n, connection, FaultActedText(fault));
    connection.Close();
    return true;
}

// CLOSEAFTER closes in order, RESETAFTER resets; what the connection still held is not sent.
void Relay::OnFaultLimit(Connection& connection, bool reset) {
    const int n = connection.Channel();
    if (!connection.Open() || GetChannel(n).connections.At(connection.slot) != &connection) {
        return;
    }
    const FaultEnd end = faults_[n - 1].ByteEnd();
    CloseForFault(connection, end.Named(), reset);
}

}  // namespace kavrel
