/*
 * Turns a FRAME= setting into a Framing rule, then cuts a connection's byte stream by that rule.
 * Feed appends each read to pending_ and asks FrontMessage, again and again, what stands at the
 * front: a message, junk, an oversize run, or nothing decided yet. Each answer but the last
 * removes bytes and goes to the caller in stream order. searched_ carries the position of a search
 * from one read to the next, so it holds only as long as the front of pending_ stays put. The idle
 * gap is not timed here: the owner has to call TakeRest when it passes.
 */
#include "traffic/MessageFraming.h"

#include <algorithm>
#include <boost/crc.hpp>
#include <charconv>

#include "platform/Cp932.h"
#include "traffic/ByteNotation.h"

namespace kavrel {
namespace {

// The decimal number that is the whole of `text`, within [low, high].
std::optional<std::size_t> Number(std::string_view text, std::size_t low, std::size_t high) {
    std::size_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no sign or blank for an unsigned type and reports overflow in ec. Comparing
    // ptr with the end refuses trailing characters, so "12a" fails and does not read as 12.
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() ||
        value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// Only `text` is raised to upper case, so `prefix` has to be given in upper case; "len:5" then
// matches "LEN:".
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == b;
           });
}

bool IsWord(std::string_view text, std::string_view word) {
    return text.size() == word.size() && StartsWith(text, word);
}

constexpr unsigned char kStx = 0x02;
constexpr unsigned char kEtx = 0x03;
// An RTU frame's bytes at most (address, PDU of 253, CRC), and a Modbus/TCP header's length
// field's range (unit and function code at least).
constexpr std::size_t kLongestRtuFrame = 256;
constexpr std::size_t kShortestMbapLength = 2;
constexpr std::size_t kLongestMbapLength = 254;

// The lengths an RTU frame of function code p[1] may have, as a request and as a reply
// (0: not known until more bytes are there); -1 for a function code it does not know.
int RtuLengths(const unsigned char* p, std::size_t n, std::size_t (&lengths)[2]) {
    // Reads p[1] without a check, so the caller must hold at least two bytes.
    const unsigned fc = p[1];
    // `fixed` is every byte of the frame except those the count at p[at] stands for. A register
    // reply with p[2] = 4 is 5 + 4 = 9 bytes: address, function, count, four of data, two of CRC.
    auto counted = [&](std::size_t at, std::size_t fixed) -> std::size_t {
        return n > at ? fixed + p[at] : 0;
    };
    if ((fc & 0x80) != 0) {
        lengths[0] = 5;  // an exception reply
        return 1;
    }
    switch (fc) {
        case 1:
        case 2:
        case 3:
        case 4:
            lengths[0] = 8;
            lengths[1] = counted(2, 5);
            return 2;
        case 5:
        case 6:
        case 8:
            lengths[0] = 8;
            return 1;
        case 7:
            lengths[0] = 4;
            lengths[1] = 5;
            return 2;
        case 11:
            lengths[0] = 4;
            lengths[1] = 8;
            return 2;
        case 12:
        case 17:
            lengths[0] = 4;
            lengths[1] = counted(2, 5);
            return 2;
        case 15:
        case 16:
            lengths[0] = counted(6, 9);
            lengths[1] = 8;
            return 2;
        case 22:
            lengths[0] = 10;
            return 1;
        case 23:
            lengths[0] = counted(10, 13);
            lengths[1] = counted(2, 5);
            return 2;
        case 43: {
            if (n < 3) {
                lengths[0] = 0;
                return 1;
            }
            // Any other type byte gives no length rule, so it is treated like an unknown function
            // code.
            if (p[2] != 0x0E) return -1;  // only Read Device Identification
            lengths[0] = 7;
            // The reply: its header to the object count, then each object's id, length, value.
            std::size_t at = 8;
            // Stays 0 until the last object's length byte has arrived. With two objects of 3 and 2
            // value bytes, `at` goes 8, 13, 17, and the CRC makes the frame 19 bytes.
            lengths[1] = 0;
            if (n >= at) {
                std::size_t objects = p[7];
                while (objects > 0 && n >= at + 2 && at <= kLongestRtuFrame) {
                    at += 2 + p[at + 1];
                    --objects;
                }
                if (objects == 0) lengths[1] = at + 2;
            }
            return 2;
        }
        default:
            return -1;
    }
}

}  // namespace

std::optional<Framing> ReadFraming(std::string_view text, std::string* why) {
    Framing framing;
    // An empty value is valid and leaves the default kind, Block.
    if (text.empty()) return framing;
    if (StartsWith(text, "LEN:")) {
        const auto length = Number(text.substr(4), 1, kLongestMessage);
        if (!length) {
            *why = "LEN:の後は1～65536の数です。";
            return std::nullopt;
        }
        framing.kind = Framing::Kind::Length;
        framing.length = *length;
        return framing;
    }
    if (StartsWith(text, "FIELD:")) {
        const std::string_view rest = text.substr(6);
        const std::size_t comma = rest.find(',');
        // A missing comma leaves both numbers absent, so the one check below covers a missing
        // part, a bad number and the width 3.
        const auto offset =
            comma == std::string_view::npos ? std::nullopt : Number(rest.substr(0, comma), 0, 1024);
        const auto size =
            comma == std::string_view::npos ? std::nullopt : Number(rest.substr(comma + 1), 1, 4);
        if (!offset || !size || *size == 3) {
            *why = "FIELD:の後は位置,幅（幅は1、2、4）です。";
            return std::nullopt;
        }
        // For this kind `length` holds the field's offset, not a message length.
        framing.kind = Framing::Kind::Field;
        framing.length = *offset;
        framing.size = *size;
        return framing;
    }
    if (IsWord(text, "MODBUSTCP")) {
        framing.kind = Framing::Kind::ModbusTcp;
        return framing;
    }
    if (IsWord(text, "MODBUSRTU")) {
        framing.kind = Framing::Kind::ModbusRtu;
        return framing;
    }
    for (const auto& [word, check] :
         {std::pair{"STXETX", Framing::Check::None}, std::pair{"STXETX:BCC", Framing::Check::Bcc},
          std::pair{"STXETX:LRC", Framing::Check::Lrc}}) {
        if (IsWord(text, word)) {
            framing.kind = Framing::Kind::StxEtx;
            framing.check = check;
            return framing;
        }
    }
    // Reached only when none of the three whole words matched. Without it a mistyped check name
    // would go on to be read as a delimiter.
    if (StartsWith(text, "STXETX:")) {
        *why = "STXETX:の後はBCCかLRCです。";
        return std::nullopt;
    }
    if (StartsWith(text, "IDLE:")) {
        const auto ms = Number(text.substr(5), 1, 600000);
        if (!ms) {
            *why = "IDLE:の後は1～600000（ミリ秒）の数です。";
            return std::nullopt;
        }
        framing.kind = Framing::Kind::Idle;
        framing.idleMs = static_cast<int>(*ms);
        return framing;
    }
    // Whatever matched no keyword is taken as a delimiter, so this has to stay the last case.
    const NotationBytes delimiter = ReadNotation(Cp932ToUtf8(text), NotationMode::Text);
    if (!delimiter.Ok()) {
        *why = NotationErrorText(delimiter.error);
        return std::nullopt;
    }
    framing.kind = Framing::Kind::Delimiter;
    framing.delimiter = delimiter.bytes;
    return framing;
}

unsigned ModbusCrc(const unsigned char* bytes, std::size_t length) {
    // 0x8005 is the unreflected form of 0xA001; the two `true` arguments reflect input and output,
    // which gives the same CRC.
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
    crc.process_bytes(bytes, length);
    return crc.checksum();
}

int ModbusRtuGapMs(int baud, int bitsPerCharacter) {
    if (baud <= 0) return 2;
    if (baud > 19200) return 2;
    // 3.5 characters of bitsPerCharacter bits each, in ms rounded up.
    const long long microseconds =
        (35LL * bitsPerCharacter * 1000000 + 10LL * baud - 1) / (10LL * baud);
    // At 9600 baud and 11 bits a character, 3.5 characters take 4011 microseconds rounded up,
    // which gives 5 ms.
    return static_cast<int>((microseconds + 999) / 1000);
}

MessageFramer::Front MessageFramer::FrontModbusRtu() const {
    using What = Front::What;
    const std::size_t n = pending_.size();
    const bool gap = framing_.idleMs > 0;  // where the gap ends a frame, it waits for it
    // Address, function code and CRC make 4 bytes, the shortest frame there is; this also covers
    // RtuLengths' read of p[1].
    if (n < 4) return {};
    std::size_t lengths[2] = {0, 0};
    const int count = RtuLengths(pending_.data(), n, lengths);
    // With no length rule only a gap can show the frame's end. Without a gap nothing can, so all
    // the bytes go on as junk.
    if (count < 0) return gap ? Front{} : Front{What::Junk, n};
    bool undecided = false;
    for (int i = 0; i < count; ++i) {
        const std::size_t length = lengths[i];
        // Undecided does not stop the loop, as the other reading may already be complete. A
        // one-byte coil reply is 5 + 1 = 6 bytes and is accepted at 6, although the request form
        // would need 8.
        if (length == 0 || (length <= kLongestRtuFrame && n < length)) {
            undecided = true;
            continue;
        }
        if (length < 4 || length > kLongestRtuFrame) continue;
        const unsigned crc = ModbusCrc(pending_.data(), length - 2);
        // The CRC travels low byte first, unlike the big-endian words in the rest of the frame.
        if ((crc & 0xFF) == pending_[length - 2] && crc >> 8 == pending_[length - 1]) {
            return {What::Message, length};
        }
    }
    // Junk is declared only when every candidate length has been ruled out and no gap is set to
    // end the frame.
    if (undecided || gap) return {};
    return {What::Junk, n};
}

MessageFramer::Front MessageFramer::FrontStxEtx() {
    using What = Front::What;
    const std::size_t n = pending_.size();
    // Needs a non-empty pending_, which Feed's loop condition gives.
    if (pending_[0] != kStx) {
        // Bytes before the first STX are junk, or all of them when there is no STX. The length is
        // at least 1 here, since the first byte is not an STX.
        const auto stx = std::find(pending_.begin(), pending_.end(), kStx);
        return {What::Junk, static_cast<std::size_t>(stx - pending_.begin())};
    }
    const std::size_t from = std::max<std::size_t>(searched_, 1);
    const auto etx =
        std::find(pending_.begin() + static_cast<std::ptrdiff_t>(from), pending_.end(), kEtx);
    if (etx == pending_.end()) {
        searched_ = n;
        // An ETX still to come would end the message past the limit, so waiting longer is no use.
        return n >= kLongestMessage ? Front{What::Oversize, n} : Front{};
    }
    const std::size_t end = static_cast<std::size_t>(etx - pending_.begin()) + 1 +
                            (framing_.check == Framing::Check::None ? 0 : 1);
    if (end > kLongestMessage) return {What::Oversize, n};
    // Keeps the ETX's own position, not n. While the check byte is awaited, the next call must
    // find this same ETX again; starting after it could take a later one, or a check byte of value
    // 0x03, for the end.
    searched_ = static_cast<std::size_t>(etx - pending_.begin());
    return n >= end ? Front{What::Message, end} : Front{};
}

MessageFramer::Front MessageFramer::FrontMessage() {
    using What = Front::What;
    const std::size_t n = pending_.size();
    auto ended = [&](std::size_t length) {
        return n >= length ? Front{What::Message, length} : Front{};
    };
    switch (framing_.kind) {
        case Framing::Kind::Block:
        case Framing::Kind::Idle:
            // Under the limit this only waits, as no byte value ends an idle message. Block does
            // not get here, because Feed returns before asking.
            return n > kLongestMessage ? Front{What::Oversize, n} : Front{};
        case Framing::Kind::Length:
            return ended(framing_.length);
        case Framing::Kind::Field: {
            const std::size_t header = framing_.length + framing_.size;
            if (n < header) return {};
            std::size_t value = 0;
            for (std::size_t i = framing_.length; i < header; ++i) value = value << 8 | pending_[i];
            // Compares by subtraction so that a large field is refused before it is added.
            // ReadFraming allows an offset of 1024 and a width of 4, so the header is at most 1028
            // and the subtraction cannot wrap.
            if (value > kLongestMessage - header) return {What::Oversize, n};
            return ended(header + value);
        }
        case Framing::Kind::ModbusTcp: {
            // The length field is bytes 4 and 5, and it counts what follows them: a value of 6
            // makes a message of 12 bytes.
            if (n < 6) return {};
            const std::size_t value = std::size_t{pending_[4]} << 8 | pending_[5];
            if (value < kShortestMbapLength || value > kLongestMbapLength) return {What::Junk, n};
            return ended(6 + value);
        }
        case Framing::Kind::ModbusRtu: {
            const Front front = FrontModbusRtu();
            if (front.what == What::Wait && n > kLongestMessage) return {What::Oversize, n};
            return front;
        }
        case Framing::Kind::StxEtx:
            return FrontStxEtx();
        case Framing::Kind::Delimiter: {
            const std::vector<unsigned char>& d = framing_.delimiter;
            // Steps back d.size() - 1 bytes, because a delimiter may be split between two reads.
            // With CR LF and searched_ at 5 the search starts at 4, where the CR may already lie.
            const std::size_t from = searched_ >= d.size() ? searched_ - d.size() + 1 : 0;
            const auto at = std::search(pending_.begin() + static_cast<std::ptrdiff_t>(from),
                                        pending_.end(), d.begin(), d.end());
            if (at == pending_.end()) {
                searched_ = n;
                return n >= kLongestMessage ? Front{What::Oversize, n} : Front{};
            }
            const auto end = static_cast<std::size_t>(at - pending_.begin()) + d.size();
            return end > kLongestMessage ? Front{What::Oversize, n} : Front{What::Message, end};
        }
    }
    return {};
}

void MessageFramer::Feed(const unsigned char* bytes, std::size_t length,
                         std::vector<Message>& out) {
    // Each read goes out as one message, and pending_ stays empty.
    if (framing_.kind == Framing::Kind::Block) {
        out.push_back(Message{std::vector<unsigned char>(bytes, bytes + length), true});
        return;
    }
    pending_.insert(pending_.end(), bytes, bytes + length);
    // One read can complete several messages, so the front is examined until it has to wait or
    // nothing is left.
    while (!pending_.empty()) {
        const Front front = FrontMessage();
        if (front.what == Front::What::Wait) return;
        // searched_ counts from the front of pending_, which is about to move. It is kept on Wait
        // alone, where the same bytes are looked at again.
        searched_ = 0;
        if (front.what == Front::What::Oversize) {
            // Nothing is kept that cannot end within the limit: all of it goes on as it is.
            out.push_back(Message{std::move(pending_), false});
            pending_.clear();
            return;
        }
        const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(front.length);
        Message message{std::vector<unsigned char>(pending_.begin(), end), true};
        if (front.what == Front::What::Junk) {
            message.framed = false;
            message.junk = true;
        }
        out.push_back(std::move(message));
        // The loop gets on only by what is erased here, so a Message or Junk front must have a
        // length above 0.
        pending_.erase(pending_.begin(), end);
    }
}

// Hands over the unfinished bytes and leaves the framer empty, ready for the next message under
// the same rule.
std::vector<unsigned char> MessageFramer::TakeRest() {
    searched_ = 0;
    std::vector<unsigned char> rest;
    rest.swap(pending_);
    return rest;
}

}  // namespace kavrel
