#pragma once
// Code page 932 to UTF-8 by look-up: the converter runs once per character of the code page
// when the table is made, then a line costs one look-up per character (ASCII is copied).
// Gives what Cp932Codec::ToUtf8 gives, invalid bytes included. Immutable once made; any
// thread.

#include <array>
#include <string>
#include <string_view>

namespace kavrel {

class Cp932Utf8Table {
  public:
    Cp932Utf8Table();

    // Appends the UTF-8 of `cp932` to `out`.
    void Append(std::string& out, std::string_view cp932) const;

  private:
    struct Character {
        unsigned char length = 0;
        char bytes[3] = {};
    };
    static constexpr int kFirstTrail = 0x40;
    static constexpr int kTrails = 0x100 - kFirstTrail;

    std::array<Character, 256> single_;
    // Indexed by the lead byte's place among the 60 lead bytes, then the trail byte.
    std::array<std::array<Character, kTrails>, 60> pairs_;
};

}  // namespace kavrel
