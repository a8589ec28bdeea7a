#pragma once
// The system's clock in the user's local time zone. Stateless; any thread.

#include "log/Clock.h"

namespace kavrel {

class SystemClock : public Clock {
  public:
    bool LocalNow(std::tm& out) const override;
    bool Now(std::tm& local, std::int64_t& epochNanoseconds) const override;
};

}  // namespace kavrel
