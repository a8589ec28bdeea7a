#pragma once
// The byte view's text of one log line: a heading with its time, channel, kind, peer,
// length and timing, then its block 16 bytes a row: offset, hex, and the row as text in
// code page 932 or UTF-8. Control bytes and bytes that make no character show as '.'.
// With the summary of its decoded message (from its 解析 line), the summary follows, and a
// message decoded as Modbus has its parts marked in brackets: the MBAP header, the unit,
// the function code, the data and the CRC.

#include <QString>
#include <string_view>

#include "log/LogLine.h"

namespace kavrel {

enum class ByteViewEncoding { Cp932, Utf8 };

QString ByteViewText(const LogLine& line, ByteViewEncoding encoding, std::string_view decoded = {});

}  // namespace kavrel
