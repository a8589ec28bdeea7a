#pragma once
// Local time as the log files need it; a seam so tests can set the time.

#include <cstdint>
#include <ctime>

namespace kavrel {

class Clock {
  public:
    virtual ~Clock() = default;
    // Reads the current time once and converts it to local time. False when the
    // conversion fails; `out` is then unspecified.
    virtual bool LocalNow(std::tm& out) const = 0;
    // Reads the current time once as local time and as nanoseconds since the epoch, for
    // the capture file's stamps. This default is exact to the second.
    virtual bool Now(std::tm& local, std::int64_t& epochNanoseconds) const {
        if (!LocalNow(local)) {
            return false;
        }
        std::tm copy = local;
        const std::time_t seconds = std::mktime(&copy);
        epochNanoseconds = static_cast<std::int64_t>(seconds) * 1000000000;
        return seconds != static_cast<std::time_t>(-1);
    }
};

}  // namespace kavrel
