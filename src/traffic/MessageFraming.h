#pragma once
// Where one message a connection sends ends, so that an automatic answer's rule matches a
// message and not whatever one read happened to bring: a delimiter (the message ends with
// it), a fixed length, a length field, an idle gap, or none (each received block).
//
// A length field is an unsigned big-endian number of `size` bytes (1, 2 or 4) at `offset`,
// counting the bytes after it, as Modbus/TCP's header and most binary protocols have it:
// a message is offset + size + that number of bytes.
//
// Protocols' own framings: MODBUSTCP (the MBAP header's length field, 2 to 254), MODBUSRTU
// (the function code's length rules, a request's or a reply's, whichever ends with a right
// CRC; where an idle gap is set as well, the gap ends a message too), STXETX (STX ... ETX),
// STXETX:BCC and STXETX:LRC (with the one check byte that follows ETX; the framing does not
// check it).
//
// Nothing is kept beyond kLongestMessage: bytes that make no message within it are given
// back unframed, to be passed on as they are; so are bytes that cannot begin a message of
// the framing (before an STX, a Modbus header with an impossible length).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

constexpr std::size_t kLongestMessage = 64 * 1024;

struct Framing {
    enum class Kind { Block, Delimiter, Length, Field, Idle, ModbusTcp, ModbusRtu, StxEtx };
    enum class Check { None, Bcc, Lrc };
    Kind kind = Kind::Block;
    std::vector<unsigned char> delimiter;
    std::size_t length = 0;     // Length: the message's; Field: the field's offset
    std::size_t size = 0;       // Field: its width in bytes
    int idleMs = 0;             // Idle; ModbusRtu: the 3.5 characters' gap, 0 for none
    Check check = Check::None;  // StxEtx: the byte after ETX
    bool operator==(const Framing&) const = default;
};

// FRAME='s value as the settings file holds it (code page 932): empty, a delimiter in the
// log's notation (<ETX>, <CR><LF>), LEN:n, FIELD:offset,size, IDLE:ms, MODBUSTCP, MODBUSRTU,
// STXETX, STXETX:BCC or STXETX:LRC. nullopt with
// `why` (UTF-8) when it cannot be read.
std::optional<Framing> ReadFraming(std::string_view text, std::string* why);

struct Message {
    std::vector<unsigned char> bytes;
    bool framed = true;  // false: bytes passed on because no message ended within the limit
    bool junk = false;   // with !framed: bytes that cannot begin a message of the framing
};

// Modbus RTU's check: CRC-16 (polynomial 0xA001 reflected, from 0xFFFF) over `length`
// bytes.
unsigned ModbusCrc(const unsigned char* bytes, std::size_t length);
// The 3.5 characters' gap that ends a Modbus RTU frame on a serial line, in whole
// milliseconds rounded up: 1.75 ms (2) above 19200 baud, as the serial line guide has it.
int ModbusRtuGapMs(int baud, int bitsPerCharacter);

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
    // What is at the front of pending_: a message of `length` bytes, none yet, nothing that
    // can end within the limit (all of it goes on), or `length` bytes that can begin none.
    struct Front {
        enum class What { Wait, Message, Oversize, Junk } what = What::Wait;
        std::size_t length = 0;
    };
    Front FrontMessage();
    Front FrontModbusRtu() const;
    Front FrontStxEtx();

    Framing framing_;
    std::vector<unsigned char> pending_;
    std::size_t searched_ = 0;  // Delimiter: pending_ holds no delimiter before this
};

}  // namespace kavrel
