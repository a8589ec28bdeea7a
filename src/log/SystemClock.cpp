#include "log/SystemClock.h"

namespace kavrel {

bool SystemClock::LocalNow(std::tm& out) const {
    const std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) {
        return false;
    }
    return localtime_r(&now, &out) != nullptr;
}

bool SystemClock::Now(std::tm& local, std::int64_t& epochNanoseconds) const {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return false;
    }
    epochNanoseconds = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return localtime_r(&now.tv_sec, &local) != nullptr;
}

}  // namespace kavrel
