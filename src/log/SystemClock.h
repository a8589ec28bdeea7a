#pragma once
// The system's clock in the user's local time zone. Any thread.

#include <mutex>

#include "log/Clock.h"

namespace kavrel {

class SystemClock : public Clock {
  public:
    bool LocalNow(std::tm& out) const override;
    bool Now(std::tm& local, std::int64_t& epochNanoseconds) const override;

  private:
    // Every line reads the clock, and most lines fall in the second before them: the local
    // time of the last second read is kept, as the conversion costs more than the line.
    bool Local(std::time_t seconds, std::tm& out) const;

    mutable std::mutex lastMutex_;
    mutable std::time_t lastSecond_ = -1;
    mutable std::tm lastLocal_{};
};

}  // namespace kavrel
