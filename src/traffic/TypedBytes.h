#pragma once
// What a user types to send, made into the block that goes out: the notation's bytes, an
// ending and a checksum appended on request.
//
// Order: the input, then ETX when it is the ending (a frame's end, which the check covers
// as STX ... ETX BCC protocols want), then the check over every byte before it, then CR,
// LF or CR LF (a line's end, after the check, as Modbus ASCII has it). A check goes out as
// bytes (CRC-16/MODBUS low byte first as Modbus RTU sends it, the others most significant
// first) or as upper-case ASCII hex digits, most significant first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "traffic/ByteNotation.h"

namespace kavrel {

enum class Ending { None, Cr, Lf, CrLf, Etx };
enum class Check { None, Sum8, Lrc, Xor, Crc16Modbus, Crc16CcittFalse, Crc32 };
enum class CheckForm { Bytes, Hex };

struct TypedForm {
    NotationMode mode = NotationMode::Text;
    Ending ending = Ending::None;
    Check check = Check::None;
    CheckForm checkForm = CheckForm::Bytes;
};

// The most one typed block may hold: as much as one relayed block.
constexpr std::size_t kLargestTypedBlock = 102400;

// The block `utf8` in `form` gives, or why it gives none.
NotationBytes ComposeTyped(std::string_view utf8, const TypedForm& form);
// The same for bytes already read: `bytes` with the ending and the check of `form`, at most
// `largest` of them.
NotationBytes FinishTyped(std::vector<unsigned char> bytes, const TypedForm& form,
                          std::size_t largest = kLargestTypedBlock);

// The check's value over `bytes`, in its width (1, 2 or 4 bytes).
std::uint32_t CheckValue(Check check, const unsigned char* bytes, std::size_t length);
std::size_t CheckWidth(Check check);

// Names as the control interface and the snippets file write them: NONE, CR, LF, CRLF,
// ETX; NONE, SUM8, LRC, XOR (or BCC), CRC16MODBUS, CRC16CCITT, CRC32. Letter case is free.
std::optional<Ending> EndingNamed(std::string_view name);
std::optional<Check> CheckNamed(std::string_view name);
const char* EndingName(Ending ending);
const char* CheckName(Check check);

}  // namespace kavrel
