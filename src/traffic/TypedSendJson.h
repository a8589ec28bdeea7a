#pragma once
// The typed-send form as JSON, one shape for the control interface's POST /send body and
// the 送信 window's file of its history and snippets:
//   {"channel": 1|2, "connection": id, "name": "...", "text": "..." | "hex": "...",
//    "ending": "CRLF", "check": "LRC", "checkAs": "bytes"|"hex"}
// A request says where it goes (channel, connection or both) and has no name; a file's
// entry has no target, a snippet's has a name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "traffic/TypedBytes.h"

namespace kavrel {

struct TypedSend {
    int channel = 0;               // 1 or 2; 0: not given
    std::uint64_t connection = 0;  // 0: not given
    std::string name;              // a snippet's, UTF-8
    std::string text;              // UTF-8, in the log's notation or as hex digits (form.mode)
    TypedForm form;
};

// Why a request was refused; the control interface words it in the user's language.
struct TypedSendFault {
    enum class Kind {
        NotJson,
        NotObject,
        Channel,     // neither 1 nor 2
        Connection,  // not a positive integer
        NotString,   // `key`'s value
        TextAndHex,
        Ending,
        Check,
        CheckAs,
        UnknownKey,  // `key`
        NoText,
        NoTarget,
    };
    Kind kind = Kind::NotJson;
    std::string key;
};

// A POST /send body: one of text and hex and a target; every other key is refused, so that
// a misspelt one cannot go unnoticed. Otherwise why not.
std::optional<TypedSend> ReadTypedSendRequest(std::string_view body, TypedSendFault& fault);

struct TypedSendStore {
    std::vector<TypedSend> history;
    std::vector<TypedSend> snippets;
};

// {"history": [...], "snippets": [...]}. An entry that cannot be read whole is left out;
// an entry of the older form ("text" with "mode": "HEX" or "TEXT") reads as well.
TypedSendStore ReadTypedSendStore(std::string_view text);
std::string WriteTypedSendStore(const TypedSendStore& store);

}  // namespace kavrel
