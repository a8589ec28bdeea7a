#pragma once
// Renders a byte block as the display text that ends Received and Sent log lines.

#include <cstddef>

namespace kavrel {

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

}  // namespace kavrel
