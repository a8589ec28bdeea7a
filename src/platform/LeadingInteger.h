#pragma once
// The signed decimal integer at the start of a text: leading white space skipped, one
// optional sign, digits up to the first other character. No digits give 0; values outside
// 32 bits wrap around, as the C library's conversion does on this platform.

#include <string>
#include <string_view>

namespace kavrel {

int LeadingInteger(std::string_view text);

// The same number without wrapping, as decimal text, however many digits it has: "-" before
// a negative number, no "+" and no leading zeros; "0" without digits.
std::string LeadingIntegerText(std::string_view text);

}  // namespace kavrel
