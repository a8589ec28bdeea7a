#pragma once
// The service's counters for Prometheus: each channel's totals and its connection count,
// served in the text format at /metrics by prometheus-cpp's exposer, labelled with the
// instance suffix. The address is a ConnectionGuard's, which passes each request on to the
// exposer once its head is whole.
//
// Threads: the exposer answers scrapes on threads of its own, which never touch the relay.
// The relay's thread copies the counters into a snapshot under a mutex about once a second
// (a reactor timer) and the scrapes read that copy, so a scrape sees numbers at most a
// second old. Everything else runs on the relay's thread. Start it after the termination
// signals are blocked, so that its threads never take them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "app/ConnectionGuard.h"
#include "platform/Reactor.h"
#include "relay/RelayStatus.h"

namespace prometheus {
class Exposer;
}

namespace kavrel {

class MetricsSnapshot;

class ServiceMetrics {
  public:
    static constexpr std::chrono::milliseconds kRefreshPeriod{1000};
    // The HTTP server's threads, each of which serves one connection at a time, and how
    // long a request may take. Peers that send half a request and wait are held by the
    // ConnectionGuard in front, not on these threads, and closed once the guard's time for
    // a head is up.
    static constexpr int kServerThreads = 8;
    static constexpr std::chrono::milliseconds kRequestTimeout{3000};

    // [SERVICE] METRICS of the settings file; empty when missing (metrics off).
    static std::string ReadAddress(const std::string& settingsPath);

    // Serves at `address`, "<IPv4>:<port>", numeric. nullptr with a one-line reason in
    // `error` when the address cannot be read or bound.
    static std::unique_ptr<ServiceMetrics> Start(const std::string& address,
                                                 const std::string& suffixCp932,
                                                 const RelayStatus& status, Reactor& reactor,
                                                 std::string& error);
    ~ServiceMetrics();
    ServiceMetrics(const ServiceMetrics&) = delete;
    ServiceMetrics& operator=(const ServiceMetrics&) = delete;

    // The port it listens on (the system's choice for port 0).
    int Port() const { return port_; }
    // Copies the relay's counters for the scrapes to come.
    void Refresh();
    // Stops serving on a thread of its own: the exposer's listener notices only after its
    // next wait (up to 2 s), which can pass while the service drains. The destructor waits.
    void BeginStop();

  private:
    ServiceMetrics(const RelayStatus& status, Reactor& reactor,
                   std::shared_ptr<MetricsSnapshot> snapshot);
    void StartRefreshTimer();

    const RelayStatus& status_;
    Reactor& reactor_;
    std::shared_ptr<MetricsSnapshot> snapshot_;
    std::unique_ptr<prometheus::Exposer> exposer_;  // stops its threads before the snapshot goes
    std::unique_ptr<ConnectionGuard> guard_;        // in front of the exposer
    int port_ = 0;
    std::uint64_t timer_ = 0;
    std::thread stopping_;
};

}  // namespace kavrel
