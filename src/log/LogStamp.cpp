#include "log/LogStamp.h"

#include <algorithm>

namespace kavrel {
namespace {

// Written by hand: every line of the day file and of the service's output has a stamp,
// and a formatted print costs more than the rest of the record's making.
char* PutDigits(char* out, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + digits;
}

bool InRange(int value, int low, int high) {
    return value >= low && value <= high;
}

}  // namespace

bool FormatLogStamp(const std::tm& local, char (&out)[kLogStampLength + 1]) {
    // The year is checked before 1900 is added to it, which could overflow.
    if (!InRange(local.tm_year, -1900, 9999 - 1900) || !InRange(local.tm_mon, -1, 98) ||
        !InRange(local.tm_mday, 0, 99) || !InRange(local.tm_hour, 0, 99) ||
        !InRange(local.tm_min, 0, 99) || !InRange(local.tm_sec, 0, 99)) {
        return false;
    }
    char* p = PutDigits(out, local.tm_year + 1900, 4);
    *p++ = '/';
    p = PutDigits(p, local.tm_mon + 1, 2);
    *p++ = '/';
    p = PutDigits(p, local.tm_mday, 2);
    *p++ = ' ';
    p = PutDigits(p, local.tm_hour, 2);
    *p++ = ':';
    p = PutDigits(p, local.tm_min, 2);
    *p++ = ':';
    p = PutDigits(p, local.tm_sec, 2);
    *p++ = ' ';
    *p = '\0';
    return true;
}

std::size_t FormatLogStamp(const std::tm& local, std::int64_t epochNanoseconds, int fractionDigits,
                           char (&out)[kLongestLogStamp + 1]) {
    char whole[kLogStampLength + 1];
    if (!FormatLogStamp(local, whole)) {
        return 0;
    }
    std::copy_n(whole, kLogStampLength + 1, out);
    if (fractionDigits != 3 && fractionDigits != 6) {
        return kLogStampLength;
    }
    // Before the epoch the fraction still counts up from the whole second.
    std::int64_t fraction = epochNanoseconds % 1000000000;
    if (fraction < 0) {
        fraction += 1000000000;
    }
    const int value = static_cast<int>(fraction / (fractionDigits == 3 ? 1000000 : 1000));
    char* p = out + kLogStampLength - 1;
    *p++ = '.';
    p = PutDigits(p, value, fractionDigits);
    *p++ = ' ';
    *p = '\0';
    return static_cast<std::size_t>(p - out);
}

}  // namespace kavrel
