#include "traffic/TypedBytes.h"

#include <algorithm>
#include <boost/crc.hpp>
#include <cctype>
#include <functional>
#include <numeric>

namespace kavrel {
namespace {

struct EndingEntry {
    Ending ending;
    const char* name;
};
constexpr EndingEntry kEndings[] = {
    {Ending::None, "NONE"}, {Ending::Cr, "CR"},   {Ending::Lf, "LF"},
    {Ending::CrLf, "CRLF"}, {Ending::Etx, "ETX"},
};

struct CheckEntry {
    Check check;
    const char* name;
};
// BCC is another name of the XOR check; the first name of a check is the one written.
constexpr CheckEntry kChecks[] = {
    {Check::None, "NONE"},
    {Check::Sum8, "SUM8"},
    {Check::Lrc, "LRC"},
    {Check::Xor, "XOR"},
    {Check::Xor, "BCC"},
    {Check::Crc16Modbus, "CRC16MODBUS"},
    {Check::Crc16CcittFalse, "CRC16CCITT"},
    {Check::Crc16CcittFalse, "CRC16CCITTFALSE"},
    {Check::Crc32, "CRC32"},
};

bool SameName(std::string_view name, const char* known) {
    const std::string_view k(known);
    return std::equal(name.begin(), name.end(), k.begin(), k.end(), [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == b;
    });
}

void AppendEnding(std::vector<unsigned char>& bytes, Ending ending) {
    switch (ending) {
        case Ending::Cr:
            bytes.push_back('\r');
            break;
        case Ending::Lf:
            bytes.push_back('\n');
            break;
        case Ending::CrLf:
            bytes.push_back('\r');
            bytes.push_back('\n');
            break;
        case Ending::Etx:
            bytes.push_back(0x03);
            break;
        case Ending::None:
            break;
    }
}

void AppendCheck(std::vector<unsigned char>& bytes, Check check, CheckForm form) {
    if (check == Check::None) return;
    const std::uint32_t value = CheckValue(check, bytes.data(), bytes.size());
    const std::size_t width = CheckWidth(check);
    if (form == CheckForm::Hex) {
        constexpr char kDigits[] = "0123456789ABCDEF";
        for (std::size_t digit = width * 2; digit-- > 0;) {
            bytes.push_back(static_cast<unsigned char>(kDigits[(value >> (digit * 4)) & 0xF]));
        }
        return;
    }
    const bool lowFirst = check == Check::Crc16Modbus;
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t shift = lowFirst ? i * 8 : (width - 1 - i) * 8;
        bytes.push_back(static_cast<unsigned char>(value >> shift));
    }
}

}  // namespace

std::size_t CheckWidth(Check check) {
    switch (check) {
        case Check::None:
            return 0;
        case Check::Sum8:
        case Check::Lrc:
        case Check::Xor:
            return 1;
        case Check::Crc16Modbus:
        case Check::Crc16CcittFalse:
            return 2;
        case Check::Crc32:
            return 4;
    }
    return 0;
}

std::uint32_t CheckValue(Check check, const unsigned char* bytes, std::size_t length) {
    const unsigned char* end = bytes + length;
    switch (check) {
        case Check::None:
            return 0;
        case Check::Sum8:
            return std::accumulate(bytes, end, 0u) & 0xFFu;
        case Check::Lrc:
            return (0x100u - (std::accumulate(bytes, end, 0u) & 0xFFu)) & 0xFFu;
        case Check::Xor:
            return std::accumulate(bytes, end, 0u, std::bit_xor<unsigned>());
        case Check::Crc16Modbus: {
            boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
            crc.process_bytes(bytes, length);
            return crc.checksum();
        }
        case Check::Crc16CcittFalse: {
            boost::crc_ccitt_false_t crc;
            crc.process_bytes(bytes, length);
            return crc.checksum();
        }
        case Check::Crc32: {
            boost::crc_32_type crc;
            crc.process_bytes(bytes, length);
            return crc.checksum();
        }
    }
    return 0;
}

NotationBytes ComposeTyped(std::string_view utf8, const TypedForm& form) {
    NotationBytes typed = ReadNotation(utf8, form.mode);
    if (!typed.Ok()) return typed;
    return FinishTyped(std::move(typed.bytes), form);
}

NotationBytes FinishTyped(std::vector<unsigned char> input, const TypedForm& form,
                          std::size_t largest) {
    NotationBytes typed;
    typed.bytes = std::move(input);
    std::vector<unsigned char>& bytes = typed.bytes;
    if (form.ending == Ending::Etx) AppendEnding(bytes, Ending::Etx);
    AppendCheck(bytes, form.check, form.checkForm);
    if (form.ending != Ending::Etx) AppendEnding(bytes, form.ending);
    if (bytes.empty()) {
        typed.error = NotationError{NotationFault::NothingToSend, 0, {}};
    } else if (bytes.size() > largest) {
        typed.error = NotationError{NotationFault::TooLong, largest, {}};
    }
    if (!typed.Ok()) bytes.clear();
    return typed;
}

std::optional<Ending> EndingNamed(std::string_view name) {
    for (const EndingEntry& entry : kEndings) {
        if (SameName(name, entry.name)) return entry.ending;
    }
    return std::nullopt;
}

std::optional<Check> CheckNamed(std::string_view name) {
    for (const CheckEntry& entry : kChecks) {
        if (SameName(name, entry.name)) return entry.check;
    }
    return std::nullopt;
}

const char* EndingName(Ending ending) {
    for (const EndingEntry& entry : kEndings) {
        if (entry.ending == ending) return entry.name;
    }
    return "NONE";
}

const char* CheckName(Check check) {
    for (const CheckEntry& entry : kChecks) {
        if (entry.check == check) return entry.name;
    }
    return "NONE";
}

}  // namespace kavrel
