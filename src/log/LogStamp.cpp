#include "log/LogStamp.h"

#include <cstdio>

namespace kavrel {

bool FormatLogStamp(const std::tm& local, char (&out)[kLogStampLength + 1]) {
    const int length =
        std::snprintf(out, sizeof out, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return length == static_cast<int>(kLogStampLength);
}

}  // namespace kavrel
