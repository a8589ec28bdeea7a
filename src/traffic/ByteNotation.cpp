/*
 * Converts between raw bytes and the log's printable notation, and words the reason when input is
 * refused. ReadNotation hands UTF-8 input to ReadText or ReadHex; both step through it with a
 * Reader, whose character count gives the position in an error, and both stop at the first fault
 * through Fail, so a refused input yields no bytes. WriteNotation goes the other way and tests
 * each double-byte character by a round trip, so that its text reads back as the same bytes.
 * NotationErrorText turns the stored fault, position and character into one sentence for the user.
 */
#include "traffic/ByteNotation.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "log/DisplayEncoding.h"
#include "platform/Cp932.h"
#include "platform/Cp932Codec.h"

namespace kavrel {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Gives -1 for anything but a digit, so callers test for `>= 0` before they combine two values
// into a byte.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of the UTF-8 character at the start of `text`, or 0 when it is none (a bad
// lead byte, a missing or wrong continuation, an overlong form, a surrogate).
std::size_t Utf8Length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte unchecked, so `text` must not be empty; callers ask only while input
    // remains.
    const unsigned char lead = byte(0);
    std::size_t length;
    unsigned minimum;
    unsigned value;
    if (lead < 0x80) return 1;
    // C0 and C1 are left out because they could only begin overlong forms, and leads above F4
    // because they would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, value = lead & 0x07u;
    } else {
        return 0;
    }
    // Must come before the loop, which reads every continuation byte the lead announced.
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        // Each continuation adds six bits: E3 81 82 goes from 3 to 0xC1 to 0x3042.
        value = value << 6 | (byte(i) & 0x3Fu);
    }
    // The lead byte alone does not rule these out: E0 80 80 is well formed but yields 0, below the
    // 0x800 that three bytes must reach.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

// The byte a group's name stands for: a mnemonic (any letter case) or two hex digits.
std::optional<unsigned char> GroupByte(std::string_view name) {
    // Digits are tried before mnemonics, so a name of two hex digits is taken by its value: "0d"
    // gives 0x0D.
    if (name.size() == 2 && HexValue(name[0]) >= 0 && HexValue(name[1]) >= 0) {
        return static_cast<unsigned char>(HexValue(name[0]) << 4 | HexValue(name[1]));
    }
    for (unsigned byte = 0; byte < 0x20; ++byte) {
        const char* mnemonic = ControlMnemonic(byte);
        if (mnemonic == nullptr) continue;
        // The mnemonic carries its angle brackets; the view drops them, leaving "CR" of "<CR>".
        const std::string_view inner(mnemonic + 1, std::char_traits<char>::length(mnemonic) - 2);
        // With both ends given, the lengths must agree too, so "ST" does not pass for "STX". Only
        // the typed side is raised to upper case.
        if (std::equal(name.begin(), name.end(), inner.begin(), inner.end(), [](char a, char b) {
                return std::toupper(static_cast<unsigned char>(a)) == b;
            })) {
            return static_cast<unsigned char>(byte);
        }
    }
    return std::nullopt;
}

// Walks `text` a character at a time, counting characters from 1.
class Reader {
  public:
    // Keeps a view, not a copy: the text must outlive the reader.
    explicit Reader(std::string_view text) : text_(text) {}
    bool Done() const { return at_ >= text_.size(); }
    std::size_t Position() const { return position_; }
    std::string_view Rest() const { return text_.substr(at_); }
    // The next character, or an empty view when the bytes there are no UTF-8.
    std::string_view Peek() const { return text_.substr(at_, Utf8Length(Rest())); }
    // Bytes and characters advance separately. The default suits one character of any length; a
    // run of several ASCII characters must pass its count, or later error positions come out too
    // small.
    void Skip(std::string_view taken, std::size_t characters = 1) {
        at_ += taken.size();
        position_ += characters;
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t position_ = 1;
};

// Copies the character, since the view points into the caller's input, and leaves `bytes` empty
// whatever was read before.
NotationBytes Fail(NotationFault fault, std::size_t position, std::string_view character) {
    NotationBytes result;
    result.error = NotationError{fault, position, std::string(character)};
    return result;
}

NotationBytes ReadText(std::string_view utf8) {
    NotationBytes result;
    Cp932Codec codec;
    Reader reader(utf8);
    while (!reader.Done()) {
        const std::string_view character = reader.Peek();
        if (character.empty()) {
            return Fail(NotationFault::NotUtf8, reader.Position(), reader.Rest().substr(0, 1));
        }
        if (character == "<") {
            const std::string_view rest = reader.Rest();
            const std::size_t close = rest.find('>');
            // Another '<' before the '>' means this group was never closed: in "<ST<CR>" the next
            // '<' is at 3 and the '>' at 6, so the fault is put on the first '<'.
            const std::size_t open = rest.find('<', 1);
            if (close == std::string_view::npos ||
                (open != std::string_view::npos && open < close)) {
                return Fail(NotationFault::UnclosedGroup, reader.Position(), "<");
            }
            const std::string_view group = rest.substr(0, close + 1);
            // An empty group "<>" gives an empty name, which matches nothing and is refused as
            // unknown.
            const std::optional<unsigned char> byte = GroupByte(group.substr(1, close - 1));
            if (!byte) {
                return Fail(NotationFault::UnknownGroup, reader.Position(), group);
            }
            result.bytes.push_back(*byte);
            // Only ASCII can make a known group, so its bytes are its characters.
            reader.Skip(group, group.size());
            continue;
        }
        // ASCII passes through as it is, including a lone '>' and control characters typed raw.
        if (character.size() == 1) {
            result.bytes.push_back(static_cast<unsigned char>(character[0]));
        } else {
            // The converter marks a character it lacks with '?', which no character beyond
            // ASCII is.
            const std::string converted = codec.FromUtf8(character);
            if (converted.empty() || converted == "?") {
                return Fail(NotationFault::NotInCodePage, reader.Position(), character);
            }
            result.bytes.insert(result.bytes.end(), converted.begin(), converted.end());
        }
        reader.Skip(character);
    }
    return result;
}

bool IsHexSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ':';
}

// Each turn takes one separator or one whole run of digits: "0x0d0a, 1b" gives 0D 0A 1B.
NotationBytes ReadHex(std::string_view utf8) {
    NotationBytes result;
    Reader reader(utf8);
    while (!reader.Done()) {
        const std::string_view character = reader.Peek();
        if (character.empty()) {
            return Fail(NotationFault::NotUtf8, reader.Position(), reader.Rest().substr(0, 1));
        }
        if (character.size() == 1 && IsHexSeparator(character[0])) {
            reader.Skip(character);
            continue;
        }
        // A run of digits, with a 0x before it as C and Wireshark write it.
        std::string_view rest = reader.Rest();
        // Taken before the prefix is skipped, so that a fault of the whole run points at its first
        // character.
        const std::size_t start = reader.Position();
        if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
            reader.Skip(rest.substr(0, 2), 2);
            // `rest` and the reader must move together, since positions below are the reader's
            // plus an index into `rest`.
            rest.remove_prefix(2);
        }
        std::size_t digits = 0;
        while (digits < rest.size() && HexValue(rest[digits]) >= 0) {
            ++digits;
        }
        if (digits == 0) {
            if (reader.Done()) {
                return Fail(NotationFault::OddDigits, start, "0x");
            }
            const std::string_view wrong = reader.Peek();
            if (wrong.empty()) {
                return Fail(NotationFault::NotUtf8, reader.Position(), reader.Rest().substr(0, 1));
            }
            // Also reached when a separator follows the prefix directly, as in "0x 12".
            return Fail(NotationFault::NotHexDigit, reader.Position(), wrong);
        }
        if (digits > 0 && digits < rest.size() && !IsHexSeparator(rest[digits])) {
            // A digit run must end at a separator or the end: "4g" is no byte.
            const std::string_view after = rest.substr(digits);
            const std::size_t length = Utf8Length(after);
            if (length == 0) {
                return Fail(NotationFault::NotUtf8, reader.Position() + digits, after.substr(0, 1));
            }
            return Fail(NotationFault::NotHexDigit, reader.Position() + digits,
                        after.substr(0, length));
        }
        // Digits are not paired across separators: "1 2" is refused at its first run, not read as
        // 12. An even count also keeps `rest[i + 1]` below inside the run.
        if (digits % 2 != 0) {
            return Fail(NotationFault::OddDigits, start, rest.substr(0, digits));
        }
        for (std::size_t i = 0; i < digits; i += 2) {
            result.bytes.push_back(
                static_cast<unsigned char>(HexValue(rest[i]) << 4 | HexValue(rest[i + 1])));
        }
        reader.Skip(rest.substr(0, digits), digits);
    }
    return result;
}

}  // namespace

NotationBytes ReadNotation(std::string_view utf8, NotationMode mode) {
    return mode == NotationMode::Hex ? ReadHex(utf8) : ReadText(utf8);
}

std::string WriteNotation(const unsigned char* bytes, std::size_t length) {
    std::string text;
    text.reserve(length * 2);
    Cp932Codec codec;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char byte = bytes[i];
        if (const char* mnemonic = ControlMnemonic(byte)) {
            text += mnemonic;
        } else if (byte >= 0x20 && byte <= 0x7E && byte != '<') {
            // '<' is held back because ReadText would take it as the start of a group; it ends up
            // as <3c>.
            text += static_cast<char>(byte);
        } else {
            // A lead byte at the very end has no partner and falls through to a group.
            if (i + 1 < length && IsDoubleByteCharacter(byte, bytes[i + 1])) {
                // Some characters have two codes (NEC's and IBM's rows): only the code the
                // converter gives back may be written as the character.
                const std::string pair{static_cast<char>(byte), static_cast<char>(bytes[i + 1])};
                const std::string character = codec.ToUtf8(pair);
                // When the pair comes back different, only its first byte becomes a group and the
                // second is handled on the next turn: FA 4A would then be written <fa>J, which
                // still reads back as the same two bytes.
                if (codec.FromUtf8(character) == pair) {
                    text += character;
                    // Steps over the second byte; the loop's own increment passes the first.
                    ++i;
                    continue;
                }
            }
            text += '<';
            text += kHexDigits[byte >> 4];
            text += kHexDigits[byte & 0xF];
            text += '>';
        }
    }
    return text;
}

std::string NotationErrorText(const NotationError& error) {
    std::string why;
    switch (error.fault) {
        case NotationFault::None:
            return std::string();
        case NotationFault::NotUtf8:
            why = "文字として読めないバイトです。";
            break;
        case NotationFault::NotInCodePage:
            why = "シフトJIS（コードページ932）にない文字です。";
            break;
        case NotationFault::UnclosedGroup:
            why = "「<」が「>」で閉じられていません。「<」そのものは<3c>と書きます。";
            break;
        case NotationFault::UnknownGroup:
            why =
                "制御文字の名前（<STX>など）でも16進2桁（<0d>など）でもありません。"
                "「<」そのものは<3c>と書きます。";
            break;
        case NotationFault::NotHexDigit:
            why = "16進数字ではありません。";
            break;
        case NotationFault::OddDigits:
            why = "16進数字が2桁ずつそろっていません。";
            break;
        case NotationFault::NothingToSend:
            // There is no character to point at here or in the next case, so both return their
            // sentence without the position in front.
            return "送るバイトがありません。";
        case NotationFault::TooLong:
            return "一度に送れるのは" + std::to_string(error.position) + "バイトまでです。";
    }
    // A byte that is no UTF-8 is named by its value, not shown.
    const std::string shown =
        error.fault == NotationFault::NotUtf8 && !error.character.empty()
            ? "<" +
                  std::string{kHexDigits[static_cast<unsigned char>(error.character[0]) >> 4],
                              kHexDigits[static_cast<unsigned char>(error.character[0]) & 0xF]} +
                  ">"
            : error.character;
    // For "4g" in hexadecimal mode this gives 2文字目「g」 and then the reason.
    return std::to_string(error.position) + "文字目「" + shown + "」: " + why;
}

}  // namespace kavrel
