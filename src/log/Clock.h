#pragma once
// Local time as the log files need it; a seam so tests can set the time.

#include <ctime>

namespace kavrel {

class Clock {
  public:
    virtual ~Clock() = default;
    // Reads the current time once and converts it to local time. False when the
    // conversion fails; `out` is then unspecified.
    virtual bool LocalNow(std::tm& out) const = 0;
};

}  // namespace kavrel
