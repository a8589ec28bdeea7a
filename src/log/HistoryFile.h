#pragma once
// Writing the log history to a file the user chose: its newest LogHistory::kMaxLines lines
// (a longer history is kept for ログ表示 only), oldest first, each
// followed by CR LF, no time stamps. The file is written new each time and locked against
// other writers (non-blocking exclusive flock) while it is written.
// Window's thread only.

#include <string>

#include "log/LogHistory.h"

namespace kavrel {

enum class SaveResult { Saved, OpenFailed, WriteFailed };

// Saves `history` to `path`. On OpenFailed and WriteFailed `*error` (when given) receives
// the errno of the failing call; what was written before a write failure stays written.
SaveResult SaveHistoryFile(const LogHistory& history, const std::string& path, int* error);

}  // namespace kavrel
