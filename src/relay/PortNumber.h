#pragma once
// A channel's port is its text's leading number: log lines show the number itself, and a
// number outside 0..kLargestPort keeps its channel closed, however many digits it has (it
// never wraps into a port, as LeadingInteger would).

#include <charconv>
#include <string>
#include <string_view>

#include "platform/LeadingInteger.h"

namespace kavrel {

constexpr int kLargestPort = 65535;

// True for a number that a socket can use as a port.
constexpr bool IsPortNumber(int number) {
    return number >= 0 && number <= kLargestPort;
}

// A port text as a channel reads it.
struct PortReading {
    int port = -1;      // the port, or -1 when the number is none
    std::string shown;  // the number as lines show it ("70000", "-1", "4294971296")

    bool Usable() const { return IsPortNumber(port); }
};

inline PortReading ReadPort(std::string_view text) {
    PortReading reading;
    reading.shown = LeadingIntegerText(text);
    // Five digits at most, no sign: then the number fits an int and is compared as one.
    if (reading.shown.size() <= 5 && reading.shown.front() != '-') {
        int number = -1;
        std::from_chars(reading.shown.data(), reading.shown.data() + reading.shown.size(), number);
        if (IsPortNumber(number)) reading.port = number;
    }
    return reading;
}

}  // namespace kavrel
