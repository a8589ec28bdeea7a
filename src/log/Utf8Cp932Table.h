#pragma once
// Unicode characters of the Basic Multilingual Plane to their code page 932 bytes, for
// showing UTF-8 blocks in lines that stay code page 932. Made once, on first use, from the
// code page's own characters (one conversion each), then one look-up per character.
// Immutable once made; any thread.

#include <array>
#include <cstdint>

namespace kavrel {

class Utf8Cp932Table {
  public:
    // The table, made on the first call.
    static const Utf8Cp932Table& Get();

    // The code page 932 bytes of `codePoint` (a double-byte character as lead * 256 +
    // trail, a half-width katakana as its byte); 0 when the code page has no such
    // character. ASCII is not held: the log renders it itself.
    std::uint16_t Of(char32_t codePoint) const {
        return codePoint < table_.size() ? table_[codePoint] : 0;
    }

  private:
    Utf8Cp932Table();
    std::array<std::uint16_t, 0x10000> table_{};
};

}  // namespace kavrel
