/*
 * Loads a whole capture into a LogHistory in two stages: the lines that IndexedCapture's Filter
 * delivers gather in a local vector, and only a run without a fault moves them into the history.
 */
#include "log/CaptureReader.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "log/IndexedCapture.h"

namespace kavrel {

FileReadFault ReadCaptureFile(const std::string& path, LogHistory& into, CaptureCounts* counts,
                              const std::atomic<bool>* stop) {
    FileReadFault fault;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        fault.reason = FileReadFault::Reason::CannotOpen;
        fault.error = errno;
        return fault;
    }
    fault = FaultOfFileKind(info, kMostReadableFileBytes);
    if (!fault.Ok()) return fault;
    IndexedCapture capture;
    fault = capture.Open(path);
    if (!fault.Ok()) return fault;
    std::vector<LogLine> lines;
    fault = capture.Filter(
        {},
        [&](std::uint64_t, const LogLine& line) {
            lines.push_back(line);
            return true;
        },
        stop);
    // A capture still being written is read as it was when opened.
    if (fault.reason == FileReadFault::Reason::Grew) fault = {};
    // Returning before the first Append leaves `into` and `counts` as the caller passed them, so a
    // fault halfway never leaves part of a file behind.
    if (!fault.Ok()) return fault;
    for (LogLine& line : lines) into.Append(std::move(line));
    if (counts != nullptr) *counts = capture.Counts();
    return fault;
}

}  // namespace kavrel
