#pragma once
// A past log opened for ログ表示: a day log file or a capture file, told apart by the
// capture formats' magic numbers, read whole into lines or refused with where and why.
// What it holds is bounded as the history is: a file beyond kMostReadableFileBytes, or
// whose lines would hold more than LogHistory::kDefaultMaxBytes, is refused.
// Any thread; `stop` may be set from another thread to end the reading early.

#include <atomic>
#include <string>

#include "log/CaptureReader.h"
#include "log/FileReadFault.h"
#include "log/LogHistory.h"

namespace kavrel {

struct PastLog {
    LogHistory lines;
    FileReadFault fault;
    bool capture = false;
    CaptureCounts counts;  // of a capture
};

PastLog ReadPastLog(const std::string& path, const std::atomic<bool>* stop = nullptr);

// Whether the file at `path` begins as a pcap or pcapng file does.
bool LooksLikeCapture(const std::string& path);

}  // namespace kavrel
