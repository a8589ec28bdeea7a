#pragma once
// Texts of LOG保存 and its save dialog, in code page 932 like every text of the core; the window
// converts them for display.

#include <string_view>

namespace kavrel {

// "ファイルオープンエラー": caption of the box shown when the chosen file cannot be opened.
inline constexpr std::string_view kLogSaveOpenErrorCaption =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x83\x49\x81\x5b\x83\x76\x83\x93\x83\x47\x83\x89\x81\x5b";

// "ファイル書き込みエラー": caption of the box shown when writing the chosen file fails.
inline constexpr std::string_view kLogSaveWriteErrorCaption =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x8f\x91\x82\xab\x8d\x9e\x82\xdd\x83\x47\x83\x89\x81\x5b";

// "ログファイル(*.log)|*.log|全てのファイル(*.*)|*.*||": the save dialog's filter, pairs of
// description and pattern separated by vertical bars.
inline constexpr std::string_view kLogSaveFilter =
    "\x83\x8d\x83\x4f\x83\x74\x83\x40\x83\x43\x83\x8b"
    "(*.log)|*.log|"
    "\x91\x53\x82\xc4\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b"
    "(*.*)|*.*||";

// The file name the save dialog proposes, and the extension it adds.
inline constexpr std::string_view kLogSaveDefaultName = "trace.log";
inline constexpr std::string_view kLogSaveDefaultExtension = "log";

}  // namespace kavrel
