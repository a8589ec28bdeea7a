#pragma once
// What the relay knows of a data line beyond its text: when its block was read, and for a
// Received line the timing of its connection.

#include <cstdint>
#include <string>

#include "log/LineTime.h"

namespace kavrel {

struct LineFacts {
    // The moment the block was read; null: the sink reads its own clock.
    const LineTime* at = nullptr;
    // Nanoseconds since the connection's previous Received line; -1 for none.
    std::int64_t sinceReceived = -1;
    // Nanoseconds since the last block sent to the connection went out, when this Received
    // line answers it; -1 otherwise.
    std::int64_t reply = -1;
    // For a Received line: the summary of its decoded message (code page 932), logged as a
    // 解析 line right after it; null: none.
    const std::string* decoded = nullptr;
};

}  // namespace kavrel
