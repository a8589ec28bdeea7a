#pragma once
// Shortening code page 932 texts without splitting a double-byte character.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavrel {

// The longest prefix of `text` of at most `maxBytes` bytes that ends on a character
// boundary (a lead byte is never left without its trail byte).
std::string CutCp932(std::string_view text, std::size_t maxBytes);

}  // namespace kavrel
