#pragma once
// A property a fuzz target checks: when it does not hold, the input is a finding, and
// libFuzzer keeps it (abort counts as a crash).

#include <cstdio>
#include <cstdlib>

namespace kavrel::fuzz {

inline void Require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

}  // namespace kavrel::fuzz
