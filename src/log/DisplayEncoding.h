#pragma once
// Renders a byte block as the display text that ends Received and Sent log lines.

#include <cstddef>

namespace kavrel {

// How a block's bytes read in a line: as code page 932 text (the default), as UTF-8 text
// ([DATA] TEXT=UTF8; the line stays code page 932), or as hexadecimal groups (HEX表示).
enum class DisplayStyle : unsigned char { Cp932Text, Utf8Text, Hex };

constexpr DisplayStyle DisplayStyleOf(bool hexDisplay, bool utf8Text) {
    return hexDisplay ? DisplayStyle::Hex
                      : (utf8Text ? DisplayStyle::Utf8Text : DisplayStyle::Cp932Text);
}

// Output bytes `EncodeForDisplay` may need for `length` input bytes, terminator included.
constexpr std::size_t DisplayCapacity(int length) {
    return length > 0 ? static_cast<std::size_t>(length) * 5 + 1 : 1;
}

// The mnemonic the log writes for a control byte ("<STX>"), or null for the others.
constexpr const char* ControlMnemonic(unsigned byte) {
    switch (byte) {
        case 0x00:
            return "<NUL>";
        case 0x01:
            return "<SOH>";
        case 0x02:
            return "<STX>";
        case 0x03:
            return "<ETX>";
        case 0x04:
            return "<EOT>";
        case 0x05:
            return "<ENQ>";
        case 0x06:
            return "<ACK>";
        case 0x0A:
            return "<LF>";
        case 0x0D:
            return "<CR>";
        case 0x15:
            return "<NAK>";
        case 0x16:
            return "<SYN>";
        case 0x17:
            return "<ETB>";
        case 0x1B:
            return "<ESC>";
        default:
            return nullptr;
    }
}

// Writes the zero-terminated display text of bytes[0..length) into `output`, which holds
// DisplayCapacity(length) bytes, and returns `output`. One pass, no allocation.
char* EncodeForDisplay(char* output, const unsigned char* bytes, int length, bool hexDisplay);

// The same, returning the length of the display text. The text is valid code page 932
// with no byte below 0x20 (so no zero, CR or LF inside it): a lead byte is copied raw only
// with a trail byte that makes a character with it, and otherwise shown as a group.
std::size_t EncodeForDisplayLength(char* output, const unsigned char* bytes, int length,
                                   bool hexDisplay);

// The same in any style. As UTF-8 text, a whole UTF-8 character that code page 932 holds
// is written as its code page 932 bytes; a character it lacks is written as the groups of
// its UTF-8 bytes, and so is every byte that begins no whole character. Control bytes and
// ASCII read as in code page 932 text.
std::size_t EncodeForDisplayLength(char* output, const unsigned char* bytes, int length,
                                   DisplayStyle style);

// How many leading bytes of a block give the first `limit` bytes of its display text
// exactly as the whole block does.
constexpr std::size_t BytesForDisplayPrefix(std::size_t limit, DisplayStyle style) {
    // Every byte shows as at least one display byte, and depends only on its neighbours;
    // in UTF-8 three bytes may show as one (a half-width katakana), and a character's
    // bytes reach up to three places on.
    return style == DisplayStyle::Utf8Text ? limit * 3 + 4 : limit + 1;
}

}  // namespace kavrel
