#pragma once
// Code page 932 (Shift_JIS as Windows has it): every text of the core is a byte string in
// this code page; Unicode appears only at the window's edge.

#include <string>
#include <string_view>

namespace kavrel {

// True for the first byte of a double-byte character: 0x81-0x9F and 0xE0-0xFC.
constexpr bool IsLeadByte(unsigned char byte) {
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// Decodes code page 932 bytes to UTF-8. Bytes that are not valid code page 932 (a lone lead
// byte at the end, for instance) become U+FFFD, so a cut line still shows.
std::string Cp932ToUtf8(std::string_view bytes);

// Encodes UTF-8 to code page 932. Characters that code page 932 lacks become '?'.
std::string Utf8ToCp932(std::string_view utf8);

}  // namespace kavrel
