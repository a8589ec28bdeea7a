#include "log/DisplayEncoding.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "log/Utf8Cp932Table.h"
#include "platform/Cp932.h"

namespace kavrel {
namespace {

// The rendering of one byte in text display, padded to 8 bytes so the hot loop can load
// and store a whole entry at once and advance by `size`. A size of 0 marks a lead byte: it
// is copied together with the byte after it when the two are a character, and otherwise
// shown by its hexadecimal group, which its text holds.
struct TextRendering {
    char text[7];
    std::uint8_t size;
};
static_assert(sizeof(TextRendering) == 8);
static_assert(std::endian::native == std::endian::little);

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::array<TextRendering, 256> MakeTextTable() {
    std::array<TextRendering, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        TextRendering& entry = table[byte];
        if (const char* name = ControlMnemonic(byte)) {
            std::uint8_t size = 0;
            while (name[size] != '\0') {
                entry.text[size] = name[size];
                ++size;
            }
            entry.size = size;
        } else if (byte < 0x20 || byte > 0x7E) {
            entry.text[0] = '<';
            entry.text[1] = kHexDigits[byte >> 4];
            entry.text[2] = kHexDigits[byte & 0xF];
            entry.text[3] = '>';
            entry.size = IsLeadByte(static_cast<unsigned char>(byte)) ? 0 : 4;
        } else {
            entry.text[0] = static_cast<char>(byte);
            entry.size = 1;
        }
    }
    return table;
}

constexpr std::array<std::array<char, 4>, 256> MakeHexTable() {
    std::array<std::array<char, 4>, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        table[byte] = {'<', kHexDigits[byte >> 4], kHexDigits[byte & 0xF], '>'};
    }
    return table;
}

// One bit per pair of bytes, set when the pair is a double-byte character; built from the
// code page's ranges (testing every pair would exceed what the compiler evaluates).
constexpr std::array<std::uint64_t, 256 * 4> MakePairTable() {
    std::array<std::uint64_t, 256 * 4> table{};
    for (const cp932_detail::PairRange& range : cp932_detail::kPairRanges) {
        for (unsigned lead = range.firstLead; lead <= range.lastLead; ++lead) {
            for (unsigned trail = range.firstTrail; trail <= range.lastTrail; ++trail) {
                table[lead * 4 + (trail >> 6)] |= std::uint64_t{1} << (trail & 63);
            }
        }
    }
    return table;
}

constexpr std::array<TextRendering, 256> kTextTable = MakeTextTable();
constexpr std::array<std::uint64_t, 256 * 4> kPairTable = MakePairTable();

bool IsPair(unsigned char lead, unsigned char trail) {
    return (kPairTable[lead * 4u + (trail >> 6)] >> (trail & 63)) & 1;
}
constexpr std::array<std::array<char, 4>, 256> kHexTable = MakeHexTable();

// Writes the hexadecimal rendering; returns the length of the text.
std::size_t EncodeHex(char* output, const unsigned char* bytes, std::size_t length) {
    char* out = output;
    for (std::size_t i = 0; i < length; ++i) {
        std::memcpy(out, kHexTable[bytes[i]].data(), 4);
        out += 4;
    }
    *out = '\0';
    return static_cast<std::size_t>(out - output);
}

// Writes the text rendering; returns the length of the text. Only whole double-byte
// characters are copied raw, so the text is valid code page 932 without a byte below 0x20.
std::size_t EncodeText(char* output, const unsigned char* bytes, std::size_t length) {
    char* out = output;
    std::size_t i = 0;
    // Every input byte has 5 output bytes of room and the text so far used at most 5 per
    // byte, so with two or more bytes left an 8-byte store stays inside the buffer.
    while (i + 1 < length) {
        const unsigned char byte = bytes[i];
        // One load for the text and its size (the last byte on this little-endian target).
        std::uint64_t entry;
        std::memcpy(&entry, &kTextTable[byte], sizeof entry);
        const auto size = static_cast<std::size_t>(entry >> 56);
        if (size == 0 && IsPair(byte, bytes[i + 1])) {
            out[0] = static_cast<char>(byte);
            out[1] = static_cast<char>(bytes[i + 1]);
            out += 2;
            i += 2;
            continue;
        }
        std::memcpy(out, &entry, sizeof entry);
        out += size != 0 ? size : 4;  // a lead byte without its trail: its group
        ++i;
    }
    if (i < length) {
        // The last byte: a lead byte here has no trail and gets its group.
        const TextRendering& entry = kTextTable[bytes[i]];
        const std::size_t size = entry.size != 0 ? entry.size : 4;
        std::memcpy(out, entry.text, size);
        out += size;
    }
    *out = '\0';
    return static_cast<std::size_t>(out - output);
}

// The length of the well-formed UTF-8 character at bytes[0..length) and its code point;
// 0 when the bytes begin none (a stray or overlong form, a surrogate, a cut character).
std::size_t Utf8Character(const unsigned char* bytes, std::size_t length, char32_t& codePoint) {
    const unsigned char first = bytes[0];
    std::size_t size = 0;
    unsigned char low = 0x80;  // the second byte's range, narrowed where forms are invalid
    unsigned char high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        size = 2;
        codePoint = first & 0x1Fu;
    } else if (first >= 0xE0 && first <= 0xEF) {
        size = 3;
        codePoint = first & 0x0Fu;
        if (first == 0xE0) low = 0xA0;
        if (first == 0xED) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        size = 4;
        codePoint = first & 0x07u;
        if (first == 0xF0) low = 0x90;
        if (first == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (size > length || bytes[1] < low || bytes[1] > high) {
        return 0;
    }
    for (std::size_t i = 1; i < size; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (bytes[i] & 0x3Fu);
    }
    return size;
}

// Writes the UTF-8 text rendering; returns the length of the text. At most 5 bytes per
// input byte: ASCII as in code page 932 text, a character as 1 or 2 code page 932 bytes
// for its 2 to 4, otherwise 4 per byte.
std::size_t EncodeUtf8Text(char* output, const unsigned char* bytes, std::size_t length) {
    const Utf8Cp932Table& table = Utf8Cp932Table::Get();
    char* out = output;
    std::size_t i = 0;
    while (i < length) {
        const unsigned char byte = bytes[i];
        if (byte < 0x80) {
            const TextRendering& entry = kTextTable[byte];
            std::memcpy(out, entry.text, entry.size);
            out += entry.size;
            ++i;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t size = Utf8Character(bytes + i, length - i, codePoint);
        const std::uint16_t cp932 = size != 0 ? table.Of(codePoint) : 0;
        if (cp932 > 0xFF) {
            *out++ = static_cast<char>(cp932 >> 8);
            *out++ = static_cast<char>(cp932 & 0xFF);
        } else if (cp932 != 0) {
            *out++ = static_cast<char>(cp932);
        } else {
            for (std::size_t k = 0; k < (size != 0 ? size : 1); ++k) {
                std::memcpy(out, kHexTable[bytes[i + k]].data(), 4);
                out += 4;
            }
        }
        i += size != 0 ? size : 1;
    }
    *out = '\0';
    return static_cast<std::size_t>(out - output);
}

}  // namespace

std::size_t EncodeForDisplayLength(char* output, const unsigned char* bytes, int length,
                                   DisplayStyle style) {
    if (length <= 0) {
        output[0] = '\0';
        return 0;
    }
    const auto count = static_cast<std::size_t>(length);
    switch (style) {
        case DisplayStyle::Hex:
            return EncodeHex(output, bytes, count);
        case DisplayStyle::Utf8Text:
            return EncodeUtf8Text(output, bytes, count);
        case DisplayStyle::Cp932Text:
            break;
    }
    return EncodeText(output, bytes, count);
}

std::size_t EncodeForDisplayLength(char* output, const unsigned char* bytes, int length,
                                   bool hexDisplay) {
    return EncodeForDisplayLength(output, bytes, length,
                                  hexDisplay ? DisplayStyle::Hex : DisplayStyle::Cp932Text);
}

char* EncodeForDisplay(char* output, const unsigned char* bytes, int length, bool hexDisplay) {
    EncodeForDisplayLength(output, bytes, length, hexDisplay);
    return output;
}

}  // namespace kavrel
