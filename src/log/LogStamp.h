#pragma once
// The local time stamp before a line in the day files and in the service's output:
// "YYYY/MM/DD hh:mm:ss ", 20 bytes.

#include <cstddef>
#include <ctime>

namespace kavrel {

constexpr std::size_t kLogStampLength = 20;

// Writes the stamp of `local` and a terminating zero into `out`. False for a year beyond
// 9999 or a broken time; `out` is unspecified then.
bool FormatLogStamp(const std::tm& local, char (&out)[kLogStampLength + 1]);

}  // namespace kavrel
