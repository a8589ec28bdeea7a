#pragma once
// The fields of a log line's head, read back from its text: its kind, channel, peer
// address and port field. Lines are code page 932; the kinds are the catalogue's tags.

#include <string_view>

namespace kavrel {

// Decoded: a 解析 line, which follows the Received line of the message it decodes.
enum class LineKind { Received, Sent, Connected, Disconnected, Error, Other, Decoded };

struct LineFields {
    LineKind kind = LineKind::Other;
    int channel = 0;           // 1 or 2; 0 for a line of no (or an unknown) channel
    std::string_view address;  // without its padding
    std::string_view port;     // the port field, without its padding
};

// The fields of `head` (a line's text up to its data); views into it.
LineFields ReadLineFields(std::string_view head);

// A kind as exports name it (受, 送, 接続, 切断, *ER*, 解析; UTF-8), empty for Other.
const char* LineKindName(LineKind kind);

// A 解析 line's summary: what follows its port field; empty for any other line.
std::string_view DecodedSummary(std::string_view head);
bool IsDecodedLine(std::string_view head);
// The summary of `next` when it is the 解析 line of the Received line `head` (the same
// channel, address and port); empty otherwise.
std::string_view SummaryOf(std::string_view head, std::string_view next);

}  // namespace kavrel
