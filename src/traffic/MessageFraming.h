#pragma once
// Where one message a connection sends ends, so that an automatic answer's rule matches a
// message and not whatever one read happened to bring: a delimiter (the message ends with
// it), a fixed length, a length field, an idle gap, or none (each received block).
//
// A length field is an unsigned big-endian number of `size` bytes (1, 2 or 4) at `offset`,
// counting the bytes after it, as Modbus/TCP's header and most binary protocols have it:
// a message is offset + size + that number of bytes.
//
// Nothing is kept beyond kLongestMessage: bytes that make no message within it are given
// back unframed, to be passed on as they are.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

constexpr std::size_t kLongestMessage = 64 * 1024;

struct Framing {
    enum class Kind { Block, Delimiter, Length, Field, Idle };
    Kind kind = Kind::Block;
    std::vector<unsigned char> delimiter;
    std::size_t length = 0;  // Length: the message's; Field: the field's offset
    std::size_t size = 0;    // Field: its width in bytes
    int idleMs = 0;
    bool operator==(const Framing&) const = default;
};

// FRAME='s value as the settings file holds it (code page 932): empty, a delimiter in the
// log's notation (<ETX>, <CR><LF>), LEN:n, FIELD:offset,size or IDLE:ms. nullopt with
// `why` (UTF-8) when it cannot be read.
std::optional<Framing> ReadFraming(std::string_view text, std::string* why);

struct Message {
    std::vector<unsigned char> bytes;
    bool framed = true;  // false: bytes passed on because no message ended within the limit
};

// One connection's bytes, cut into messages as they come.
class MessageFramer {
  public:
    explicit MessageFramer(Framing framing) : framing_(std::move(framing)) {}
    // Adds what one read brought; the messages it completes go to `out` in order.
    void Feed(const unsigned char* bytes, std::size_t length, std::vector<Message>& out);
    // What waits for its end: the idle gap's message, or the rest at an end of stream.
    std::vector<unsigned char> TakeRest();
    std::size_t Pending() const { return pending_.size(); }
    const Framing& Rule() const { return framing_; }

  private:
    // The length of the message at the front of pending_, 0 while it has not ended,
    // kLongestMessage + 1 when it cannot end within the limit.
    std::size_t FrontMessage();

    Framing framing_;
    std::vector<unsigned char> pending_;
    std::size_t searched_ = 0;  // Delimiter: pending_ holds no delimiter before this
};

}  // namespace kavrel
