/*
 * Writes one Modbus message, TCP or RTU, as a line of key=value fields. SummariseModbus checks and
 * strips the envelope, then has the PDU read both as a request and as a reply, since the bytes do
 * not say which they are; the lengths, and the caller's hint where both fit, decide. Errors go
 * into the same text as error=..., after whatever could be read before them. ModbusPartsOf gives
 * the offsets of a message's parts from its length alone.
 */
#include "traffic/ModbusDecode.h"

#include <string_view>

#include "traffic/MessageFraming.h"

namespace kavrel {
namespace {

// Values shown at most on a line; more are counted with "...".
constexpr std::size_t kShownValues = 32;

unsigned Word(const unsigned char* p) {
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

// Puts the space before a field only when something precedes it, so a text built from nothing has
// no leading blank.
void Field(std::string& text, std::string_view key, unsigned long value) {
    if (!text.empty()) text += ' ';
    text.append(key);
    text += '=';
    text += std::to_string(value);
}

void Error(std::string& text, std::string_view why) {
    if (!text.empty()) text += ' ';
    text += "error=";
    text.append(why);
}

// Registers (16-bit big-endian words) or bits (low bit first in each byte), at most `count`.
void Words(std::string& text, const unsigned char* p, std::size_t count) {
    if (!text.empty()) text += ' ';
    text += "values=";
    // Only the number shown is limited here; the caller must have checked that `p` holds the
    // values. For 40 registers, 32 are written and then ",...".
    for (std::size_t i = 0; i < count && i < kShownValues; ++i) {
        if (i != 0) text += ',';
        text += std::to_string(Word(p + 2 * i));
    }
    if (count > kShownValues) text += ",...";
}

void Bits(std::string& text, const unsigned char* p, std::size_t count) {
    if (!text.empty()) text += ' ';
    text += "values=";
    for (std::size_t i = 0; i < count && i < kShownValues; ++i) {
        if (i != 0) text += ',';
        // A byte of 0x05 is written 1,0,1,0,0,0,0,0.
        text += (p[i / 8] >> (i % 8) & 1) != 0 ? '1' : '0';
    }
    if (count > kShownValues) text += ",...";
}

// The PDU `p` of `n` bytes (function code first) read as a request: false when its length
// does not fit one.
bool Request(std::string& text, const unsigned char* p, std::size_t n) {
    const unsigned fc = p[0];
    switch (fc) {
        case 1:
        case 2:
        case 3:
        case 4:
            if (n != 5) return false;
            Field(text, "addr", Word(p + 1));
            Field(text, "qty", Word(p + 3));
            return true;
        case 5:
            if (n != 5) return false;
            Field(text, "addr", Word(p + 1));
            // A single coil is written as 0xFF00 for on and 0 for off. Another value is reported
            // as an error but still returns true, because the length does fit a request.
            text += Word(p + 3) == 0xFF00 ? " values=1" : Word(p + 3) == 0 ? " values=0" : "";
            if (Word(p + 3) != 0xFF00 && Word(p + 3) != 0) Error(text, "coil-value");
            return true;
        case 6:
            if (n != 5) return false;
            Field(text, "addr", Word(p + 1));
            Field(text, "values", Word(p + 3));
            return true;
        case 15:
        case 16: {
            // The n < 6 test comes first so that p[5] is read only when it is there.
            if (n < 6 || n != 6u + p[5]) return false;
            const std::size_t qty = Word(p + 3);
            Field(text, "addr", Word(p + 1));
            Field(text, "qty", qty);
            // The byte count must agree with the quantity: 10 coils need (10 + 7) / 8 = 2 bytes,
            // 10 registers 20. On a mismatch the values are left out, since reading `qty` of them
            // could run past the bytes present.
            if (fc == 15 ? p[5] != (qty + 7) / 8 : p[5] != 2 * qty) {
                Error(text, "byte-count");
            } else if (fc == 15) {
                Bits(text, p + 6, qty);
            } else {
                Words(text, p + 6, qty);
            }
            return true;
        }
        case 22:
            if (n != 7) return false;
            Field(text, "addr", Word(p + 1));
            text += " values=" + std::to_string(Word(p + 3)) + "," + std::to_string(Word(p + 5));
            return true;
        case 23: {
            if (n < 10 || n != 10u + p[9]) return false;
            const std::size_t writes = Word(p + 7);
            Field(text, "addr", Word(p + 1));
            Field(text, "qty", Word(p + 3));
            Field(text, "waddr", Word(p + 5));
            Field(text, "wqty", writes);
            // The count covers the written registers only; the quantity to read has no data in a
            // request.
            if (p[9] != 2 * writes) {
                Error(text, "byte-count");
            } else {
                Words(text, p + 10, writes);
            }
            return true;
        }
        case 43:
            if (n != 4 || p[1] != 14) return false;
            Field(text, "mei", p[1]);
            Field(text, "code", p[2]);
            Field(text, "obj", p[3]);
            return true;
        default:
            return false;
    }
}

// The same PDU read as a reply. As in Request, `text` is touched only once the length has been
// found to fit, so false leaves it as it was.
bool Reply(std::string& text, const unsigned char* p, std::size_t n) {
    const unsigned fc = p[0];
    switch (fc) {
        case 1:
        case 2:
            if (n < 2 || n != 2u + p[1]) return false;
            // A reply gives its byte count, not how many bits were asked for, so the padding bits
            // of the last byte are listed too.
            Bits(text, p + 2, std::size_t{p[1]} * 8);
            return true;
        case 3:
        case 4:
        case 23:
            // Registers are two bytes each, so an odd count cannot be a reply of this kind.
            if (n < 2 || n != 2u + p[1] || p[1] % 2 != 0) return false;
            Field(text, "qty", p[1] / 2u);
            Words(text, p + 2, p[1] / 2u);
            return true;
        case 5:
        case 6:
        case 22:
            return Request(text, p, n);  // the request echoed
        case 15:
        case 16:
            if (n != 5) return false;
            Field(text, "addr", Word(p + 1));
            Field(text, "qty", Word(p + 3));
            return true;
        case 43: {
            if (n < 7 || p[1] != 14) return false;
            std::size_t at = 7;
            std::string values;
            for (unsigned i = 0; i < p[6]; ++i) {
                // Checks the object's two header bytes before using its length byte, then that the
                // value ends within the PDU.
                if (at + 2 > n || at + 2 + p[at + 1] > n) return false;
                if (!values.empty()) values += ',';
                values += std::to_string(p[at]) + ':';
                for (std::size_t k = 0; k < p[at + 1]; ++k) {
                    const unsigned char c = p[at + 2 + k];
                    // Blanks, commas and unprintable bytes become '_', so the list stays one field
                    // and its commas only part objects.
                    values += c > 0x20 && c < 0x7F && c != ',' ? static_cast<char>(c) : '_';
                }
                at += 2 + p[at + 1];
            }
            if (at != n) return false;
            Field(text, "mei", p[1]);
            Field(text, "code", p[2]);
            Field(text, "objects", p[6]);
            if (!values.empty()) text += " values=" + values;
            return true;
        }
        default:
            return false;
    }
}

// Has to list the same codes as the switches in Request and Reply. It tells an unsupported
// function code from a known one whose length fits neither form.
bool Known(unsigned fc) {
    return (fc >= 1 && fc <= 6) || fc == 15 || fc == 16 || fc == 22 || fc == 23 || fc == 43;
}

}  // namespace

ModbusSummary SummariseModbus(const unsigned char* bytes, std::size_t length, bool tcp,
                              bool request) {
    ModbusSummary summary;
    std::string& text = summary.text;
    const std::size_t header = tcp ? 7 : 1;
    const std::size_t trailer = tcp ? 0 : 2;
    // Asks for at least one PDU byte, 8 bytes in all for TCP and 4 for RTU, so pdu[0] can be read
    // below.
    if (length < header + 1 + trailer) {
        Error(text, "too-short");
        return summary;
    }
    if (tcp) {
        Field(text, "tid", Word(bytes));
        if (Word(bytes + 2) != 0) {
            Error(text, "protocol");
            return summary;
        }
        // The header's length counts from the unit on, which leaves out the first 6 bytes.
        if (Word(bytes + 4) != length - 6) {
            Error(text, "length");
            return summary;
        }
    }
    // The unit is the last byte of the header in both forms: byte 6 for TCP, byte 0 for RTU.
    Field(text, "unit", bytes[header - 1]);
    const unsigned char* pdu = bytes + header;
    const std::size_t n = length - header - trailer;
    // The high bit marks an exception reply, so it is masked off to show the function that was
    // asked for: 0x83 gives fc=3.
    const unsigned fc = pdu[0] & 0x7F;
    Field(text, "fc", fc);
    std::string fields;
    if ((pdu[0] & 0x80) != 0) {
        summary.reply = true;
        if (n == 2) {
            Field(fields, "exc", pdu[1]);
        } else {
            Error(fields, "length");
        }
    } else if (!Known(fc)) {
        Error(fields, "function");
    } else {
        std::string asRequest, asReply;
        const bool fitsRequest = Request(asRequest, pdu, n);
        const bool fitsReply = Reply(asReply, pdu, n);
        // Some PDUs fit both forms. 01 03 00 00 08 is a request for 8 coils at 768, or a reply
        // with three data bytes; `request` settles it. When only one form fits, that one is taken
        // whatever the caller said.
        if (fitsRequest && (request || !fitsReply)) {
            fields = asRequest;
        } else if (fitsReply) {
            fields = asReply;
            summary.reply = true;
        } else {
            Error(fields, "length");
        }
    }
    if (!fields.empty()) text += ' ' + fields;
    if (!tcp) {
        // A wrong CRC is noted at the end, and the fields read above stay in the line.
        const unsigned crc = ModbusCrc(bytes, length - 2);
        if ((crc & 0xFF) != bytes[length - 2] || crc >> 8 != bytes[length - 1]) text += " crc=bad";
    }
    return summary;
}

bool ModbusPartsOf(std::size_t length, bool tcp, ModbusParts& out) {
    // `out` is reset and given its end even when the message is too short and false is returned.
    out = ModbusParts{};
    out.end = length;
    if (tcp) {
        if (length < 8) return false;
        out.unit = 6;
        out.function = 7;
        out.data = 8;
        // TCP has no CRC, so its part starts at the end and is empty.
        out.crc = length;
        return true;
    }
    if (length < 4) return false;
    out.function = 1;
    out.data = 2;
    // With the shortest message, 4 bytes, this equals `data`, so the data part is empty.
    out.crc = length - 2;
    return true;
}

}  // namespace kavrel
