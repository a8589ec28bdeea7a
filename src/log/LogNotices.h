#pragma once
// The "*ER*" lines by which the log tells that its own outputs lose lines: the day file,
// the capture file and the service's standard output. Code page 932, no line end; they go
// to the list, the history and the service's output, never into the file they are about.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel {

// "*ER* LOG=<path> ログファイルに書き込めません。<system text>"
std::string DayFileFailingLine(std::string_view path, int error);
// "*ER* LOG=<path> ログファイルに書き込めなかった行数: <lost>"
std::string DayFileWorkingLine(std::string_view path, std::uint64_t lost);
// "*ER* PCAP=<path> キャプチャファイルに書き込めません。<system text>"
std::string CaptureFailingLine(std::string_view path, int error);
// "*ER* 標準出力が受け取らなかった行数: <dropped>"
std::string OutputDroppedLine(std::uint64_t dropped);

}  // namespace kavrel
