#pragma once
// The log's notation as an input language, so that a line copied from the log sends the
// bytes it shows: the thirteen control mnemonics (<STX>, <CR>, ...), a <xx> group for any
// byte, <3c> for '<' itself, and any other text as code page 932. A hexadecimal mode takes
// digits as dumps and Wireshark copy them: blanks, commas, colons and 0x prefixes between.
//
// Input and written text are UTF-8, as the window and JSON hold them; what cannot be read
// whole is refused with the character where reading stopped and why, and nothing of it is
// used.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

enum class NotationMode { Text, Hex };

enum class NotationFault {
    None,
    NotUtf8,        // a byte sequence that is no UTF-8 character
    NotInCodePage,  // a character code page 932 lacks
    UnclosedGroup,  // '<' without its '>'
    UnknownGroup,   // <...> that is neither a mnemonic nor two hexadecimal digits
    NotHexDigit,    // hexadecimal mode: a character that is no digit or separator
    OddDigits,      // hexadecimal mode: a run of digits that does not make whole bytes
    NothingToSend,  // no bytes at all (TypedBytes)
    TooLong,        // more bytes than one block may have; `position` holds that limit
};

struct NotationError {
    NotationFault fault = NotationFault::None;
    std::size_t position = 0;  // the character where reading stopped, counted from 1
    std::string character;     // that character (UTF-8), or the group it starts
};

struct NotationBytes {
    std::vector<unsigned char> bytes;
    NotationError error;  // fault None: `bytes` is the whole input
    bool Ok() const { return error.fault == NotationFault::None; }
};

NotationBytes ReadNotation(std::string_view utf8, NotationMode mode);

// The notation of `bytes` that ReadNotation gives back exactly: printable ASCII as it is,
// '<' as <3c>, the mnemonics, a double-byte character where code page 932 maps it to one
// character and back, and a group for any other byte.
std::string WriteNotation(const unsigned char* bytes, std::size_t length);

// Why, in the user's words (Japanese, UTF-8): "3文字目「<AB>」: ...".
std::string NotationErrorText(const NotationError& error);

}  // namespace kavrel
