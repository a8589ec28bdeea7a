#include "log/Utf8Cp932Table.h"

#include <string>
#include <string_view>

#include "platform/Cp932.h"
#include "platform/Cp932Codec.h"

namespace kavrel {
namespace {

// The one code point of `utf8`, or 0 when it holds another number of characters.
char32_t OnlyCodePoint(std::string_view utf8) {
    const auto byte = [&utf8](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
    if (utf8.size() == 2 && (byte(0) & 0xE0) == 0xC0) {
        return (char32_t{byte(0) & 0x1Fu} << 6) | (byte(1) & 0x3Fu);
    }
    if (utf8.size() == 3 && (byte(0) & 0xF0) == 0xE0) {
        return (char32_t{byte(0) & 0x0Fu} << 12) | (char32_t{byte(1) & 0x3Fu} << 6) |
               (byte(2) & 0x3Fu);
    }
    return 0;
}

}  // namespace

const Utf8Cp932Table& Utf8Cp932Table::Get() {
    static const Utf8Cp932Table table;
    return table;
}

Utf8Cp932Table::Utf8Cp932Table() {
    Cp932Codec codec;
    // Code page 932 holds some characters twice (NEC and IBM rows); the converter's own
    // way back picks the form Windows writes, so each character is encoded back once.
    const auto add = [this, &codec](std::string_view cp932) {
        const char32_t codePoint = OnlyCodePoint(codec.ToUtf8(cp932));
        // The user-defined area stays groups: its characters mean nothing agreed.
        const bool privateUse = codePoint >= 0xE000 && codePoint <= 0xF8FF;
        if (codePoint < 0x80 || privateUse || codePoint >= table_.size() ||
            table_[codePoint] != 0) {
            return;
        }
        const std::string back = codec.FromUtf8(codec.ToUtf8(cp932));
        const auto first = back.empty() ? 0u : static_cast<unsigned char>(back[0]);
        if (back.size() == 2 && IsDoubleByteCharacter(static_cast<unsigned char>(back[0]),
                                                      static_cast<unsigned char>(back[1]))) {
            table_[codePoint] =
                static_cast<std::uint16_t>(first << 8 | static_cast<unsigned char>(back[1]));
        } else if (back.size() == 1 && first >= 0xA1 && first <= 0xDF) {
            table_[codePoint] = static_cast<std::uint16_t>(first);
        }
    };
    for (int byte = 0xA1; byte <= 0xDF; ++byte) {
        const char one = static_cast<char>(byte);
        add(std::string_view(&one, 1));
    }
    for (const cp932_detail::PairRange& range : cp932_detail::kPairRanges) {
        for (unsigned lead = range.firstLead; lead <= range.lastLead; ++lead) {
            for (unsigned trail = range.firstTrail; trail <= range.lastTrail; ++trail) {
                const char two[] = {static_cast<char>(lead), static_cast<char>(trail)};
                add(std::string_view(two, 2));
            }
        }
    }
}

}  // namespace kavrel
