#pragma once
// Which log lines a search shows: by text, by bytes, by channel, by connection, by kind and
// by a field of the decoded message (a 解析 line's summary). Every part that is set must
// match; an empty filter takes every line.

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
    kKindDecoded = 1u << 6,  // 解析: a decoded message's summary
    kEveryKind = (1u << 7) - 1,
};

// A field of a decoded message: "key=value", or a bare "key" for any value ("exc").
struct DecodedField {
    std::string key;  // empty: none
    std::string value;
    bool anyValue = true;
};
// Reads "key=value" or "key" (keys and values without blanks or '='; a key of letters,
// digits, '_', '.' and '-'); false for anything else, such as "=3", "fc=" or "a b".
bool ParseDecodedField(std::string_view text, DecodedField& out);
// Whether a summary ("key=value" pairs between blanks) holds the field.
bool SummaryHas(std::string_view summary, const DecodedField& field);
// The summary of the 解析 line `next` when it is `line`'s (a Received line's, of the same
// channel and peer); empty otherwise.
std::string_view SummaryFor(const LogLine& line, const LogLine& next);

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
    // Sought in the decoded message: a 解析 line's own summary, or for a Received line the
    // summary of its 解析 line (see the two-argument Matches); key empty: any.
    DecodedField field;

    bool Empty() const {
        return text.empty() && bytes.empty() && channel == 0 && connection.empty() &&
               kinds == kEveryKind && field.key.empty();
    }
    bool Matches(const LogLine& line) const;
    // The same for a line whose decoded summary, from the 解析 line after it, is `decoded`
    // (empty: none).
    bool Matches(const LogLine& line, std::string_view decoded) const;
};

// Bytes written as hex: pairs of digits, with spaces, commas, "0x" and "<>" around them
// allowed ("41 42 0D", "<41><42>", "0x41,0x42", "41420d"). False for anything else.
bool ParseHexBytes(std::string_view text, std::string& out);

// "address:port" of a line's peer as the filter's connection names it; empty for none.
std::string ConnectionOf(const LineFields& fields);

}  // namespace kavrel
