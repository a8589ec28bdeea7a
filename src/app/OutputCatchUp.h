#pragma once
// Watches the service log's output while the log is behind, so that the rest of a torn
// line and the number of dropped lines go out as soon as the output takes bytes again,
// not only with the next line that happens to be logged.
// Thread: the relay's thread only. The reactor and the log must outlive it.

#include <cstdint>

#include "log/ServiceLog.h"
#include "platform/EventHandler.h"
#include "platform/Reactor.h"

namespace kavrel {

class OutputCatchUp : private EventHandler {
  public:
    OutputCatchUp(Reactor& reactor, ServiceLog& log) : reactor_(reactor), log_(log) {}
    ~OutputCatchUp() override;
    OutputCatchUp(const OutputCatchUp&) = delete;
    OutputCatchUp& operator=(const OutputCatchUp&) = delete;

    // Watches the output while the log is behind, and stops once it has caught up. Call it
    // after anything that logs.
    void Follow();

  private:
    // The output has room (or has failed, which the log notes and stops waiting for).
    void HandleEvents(std::uint32_t) override;
    void HandleWatchFailure(int) override {
        watching_ = false;
        unwatchable_ = true;
    }

    Reactor& reactor_;
    ServiceLog& log_;
    std::uint64_t key_ = 0;
    bool watching_ = false;
    // The system does not watch it (a regular file, which is never full in this sense).
    bool unwatchable_ = false;
};

}  // namespace kavrel
