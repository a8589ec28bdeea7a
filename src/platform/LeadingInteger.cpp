#include "platform/LeadingInteger.h"

#include <cstdint>

namespace kavrel {
namespace {

// Where the digits start, after the white space and the sign.
std::size_t DigitsStart(std::string_view text, bool* negative) {
    std::size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < text.size() && isSpace(text[i])) {
        ++i;
    }
    *negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        *negative = text[i] == '-';
        ++i;
    }
    return i;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

int LeadingInteger(std::string_view text) {
    bool negative = false;
    std::size_t i = DigitsStart(text, &negative);
    // Digits beyond 32 bits wrap around, as settings files written elsewhere expect.
    std::uint32_t value = 0;
    while (i < text.size() && IsDigit(text[i])) {
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
        ++i;
    }
    if (negative) {
        value = 0u - value;
    }
    return static_cast<int>(value);
}

std::string LeadingIntegerText(std::string_view text) {
    bool negative = false;
    std::size_t i = DigitsStart(text, &negative);
    while (i < text.size() && text[i] == '0') {
        ++i;
    }
    std::size_t end = i;
    while (end < text.size() && IsDigit(text[end])) {
        ++end;
    }
    if (end == i) {
        return "0";
    }
    std::string number = negative ? "-" : "";
    number.append(text.substr(i, end - i));
    return number;
}

}  // namespace kavrel
