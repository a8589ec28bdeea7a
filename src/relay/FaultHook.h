#pragma once
// Faults on purpose: taken from the settings at 接続 or set while the relay runs, handed to
// the connections' output queues (FaultShaper), and the accepts and closes they cause, each
// with a line naming the fault.

#include <cstdint>
#include <string_view>

#include "relay/LinkFaults.h"
#include "relay/RelayCore.h"
#include "relay/TrafficHook.h"

namespace kavrel {

class FaultHook final : public TrafficHook {
  public:
    explicit FaultHook(RelayCore& core) : core_(core) {}
    ~FaultHook() override;

    // At 接続: the settings' faults, told when any is on or they changed.
    void TakeSettings();
    // False when refused (the line says why) and the faults in force stay.
    bool Set(int n, const LinkFaults& faults);
    const LinkFaults& Of(int n) const { return faults_[n - 1]; }
    bool Any() const { return faults_[0].Any() || faults_[1].Any(); }
    int CloseAll(int n, bool reset);
    // CLOSEAFTER or RESETAFTER ran out on the connection's output.
    void LimitReached(Connection& connection, bool reset);

    bool Admits(Connection& connection) override;
    void OnOpened(Connection& connection, bool accepted) override;
    void OnClosing(Connection& connection) override;

  private:
    void LogFaults(int n);
    void Apply(Connection& connection);
    void StartTime(Connection& connection);
    void OnTime(int n, std::uint64_t id);
    void CloseForFault(Connection& connection, std::string_view named, bool reset);

    RelayCore& core_;
    LinkFaults faults_[2];
    int dropped_[2] = {0, 0};  // new connections DROPFIRST has closed
    std::string line_;
};

}  // namespace kavrel
