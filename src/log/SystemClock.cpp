#include "log/SystemClock.h"

namespace kavrel {

bool SystemClock::LocalNow(std::tm& out) const {
    const std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) {
        return false;
    }
    return localtime_r(&now, &out) != nullptr;
}

}  // namespace kavrel
