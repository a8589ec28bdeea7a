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
    const LinkFaults& faults = faults_[connection.Channel() - 1];
    if (faults.OnOutput()) {
        connection.SetFaults(&faults);
    } else {
        connection.SetFaults(nullptr);
    }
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
    const LinkFaults& faults = faults_[n - 1];
    closedBy_ = reset ? "RESETAFTER=" + std::to_string(faults.resetAfter)
                      : "CLOSEAFTER=" + std::to_string(faults.closeAfter);
    connection.DropOutput();
    ConnectionLost(n, connection.slot, reset);
    closedBy_.clear();
}

}  // namespace kavrel
