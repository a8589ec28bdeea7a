#pragma once
// The local time stamp before a line in the day files and in the service's output:
// "YYYY/MM/DD hh:mm:ss ", 20 bytes, or with the fraction of the second [DATA] STAMP asks for:
// "YYYY/MM/DD hh:mm:ss.mmm " (ms) or "YYYY/MM/DD hh:mm:ss.uuuuuu " (us).

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace kavrel {

constexpr std::size_t kLogStampLength = 20;

// Writes the stamp of `local` and a terminating zero into `out`. False for a year beyond
// 9999 or a broken time; `out` is unspecified then.
bool FormatLogStamp(const std::tm& local, char (&out)[kLogStampLength + 1]);

// Digits of the second's fraction a stamp shows: 0 (whole seconds, the default), 3 or 6.
constexpr std::size_t kLongestLogStamp = kLogStampLength + 7;

// The stamp of `local` with `fractionDigits` digits of the fraction taken from
// `epochNanoseconds` (the same moment), into `out` with a terminating zero. Returns its
// length, or 0 as FormatLogStamp returns false.
std::size_t FormatLogStamp(const std::tm& local, std::int64_t epochNanoseconds, int fractionDigits,
                           char (&out)[kLongestLogStamp + 1]);

}  // namespace kavrel
