#pragma once
// A channel's port text read as a number: leading white space, an optional sign, decimal
// digits up to the first other character; no digits give 0; out of range wraps at 32 bits.
// The socket layer uses its low 16 bits, log lines show the number itself.

#include <string_view>

namespace kavrel {

int PortNumber(std::string_view text);

}  // namespace kavrel
