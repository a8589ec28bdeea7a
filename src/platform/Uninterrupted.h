#pragma once
// A system call run again for as long as a signal interrupts it.

#include <cerrno>

namespace kavrel {

template <typename Call>
auto Uninterrupted(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace kavrel
