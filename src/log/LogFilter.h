#pragma once
// Which log lines a search shows: by text, by bytes, by channel, by connection and by kind.
// Every part that is set must match; an empty filter takes every line.

#include <cstdint>
#include <string>
#include <string_view>

#include "log/LineFields.h"
#include "log/LogLine.h"

namespace kavrel {

enum LineKindMask : unsigned {
    kKindReceived = 1u << 0,
    kKindSent = 1u << 1,
    kKindConnected = 1u << 2,
    kKindDisconnected = 1u << 3,
    kKindError = 1u << 4,
    kKindOther = 1u << 5,
    // 解析 lines; they are taken by kKindOther too, as they were before they had a kind.
    kKindDecoded = 1u << 6,
    kEveryKind = (1u << 7) - 1,
};

unsigned MaskOf(LineKind kind);

struct LogFilter {
    // Code page 932 text sought in the line's text and in its block's bytes; empty: any.
    // The display text of a block (its control names, its hex groups) is searched only
    // when the text could occur in it and not in the bytes: it has a '<', or the block is
    // shown as hex.
    std::string text;
    // Bytes sought in the block; empty: any. See ParseHexBytes.
    std::string bytes;
    int channel = 0;  // 1 or 2; 0: either
    // The peer as "address:port" (the port field's first number); empty: any.
    std::string connection;
    unsigned kinds = kEveryKind;

    bool Empty() const {
        return text.empty() && bytes.empty() && channel == 0 && connection.empty() &&
               kinds == kEveryKind;
    }
    bool Matches(const LogLine& line) const;
};

// Bytes written as hex: pairs of digits, with spaces, commas, "0x" and "<>" around them
// allowed ("41 42 0D", "<41><42>", "0x41,0x42", "41420d"). False for anything else.
bool ParseHexBytes(std::string_view text, std::string& out);

// "address:port" of a line's peer as the filter's connection names it; empty for none.
std::string ConnectionOf(const LineFields& fields);

}  // namespace kavrel
