#include "ui/FileLines.h"

#include <dirent.h>

#include <algorithm>

namespace kavrel {
namespace {

constexpr std::uint64_t kMostHeadBytes = 4 * 1024 * 1024;

}  // namespace

void TimelineLines::Add(std::shared_ptr<IndexedDayFile> file) {
    if (!files_.empty()) ends_.push_back(Before() + files_.back()->Lines());
    files_.push_back(std::move(file));
}

void TimelineLines::Recount() {
    std::uint64_t lines = 0;
    for (std::size_t i = 0; i < ends_.size(); ++i) ends_[i] = lines += files_[i]->Lines();
}

std::uint64_t TimelineLines::Lines() const {
    return files_.empty() ? 0 : Before() + files_.back()->Lines();
}

bool TimelineLines::Line(std::uint64_t number, LogLine& out) const {
    if (number == 0 || files_.empty()) return false;
    // The first file whose lines end at or past the number (the last one otherwise).
    const auto end = std::lower_bound(ends_.begin(), ends_.end(), number);
    const auto file = static_cast<std::size_t>(end - ends_.begin());
    const std::uint64_t before = file == 0 ? 0 : ends_[file - 1];
    return files_[file]->Line(number - before, out);
}

FileReadFault FilterFiles(const std::vector<std::string>& paths, bool capture,
                          const LogFilter& filter, const std::atomic<bool>* stop,
                          const std::function<void(std::uint64_t)>& take) {
    if (capture) {
        IndexedCapture file;
        if (paths.empty() || !file.Open(paths.front()).Ok()) return file.Fault();
        DayFileFilter day;
        day.lines = filter;
        return file.Filter(
            day,
            [&](std::uint64_t number, const LogLine&) {
                take(number);
                return true;
            },
            stop);
    }
    std::uint64_t before = 0;
    FileReadFault fault;
    for (const std::string& path : paths) {
        if (stop != nullptr && *stop) break;
        IndexedDayFile file;
        const FileReadFault opened = file.Open(path);
        // A file being written is read as it is now.
        if (!opened.Ok() && opened.reason != FileReadFault::Reason::Grew) return opened;
        fault = FilterDayFileLines(file, filter, stop,
                                   [&](std::uint64_t number) { take(before + number); });
        before += file.Lines();
    }
    return fault;
}

std::vector<std::string> DayFilesOf(const std::string& folder, std::string_view like) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return names;
    auto dayFile = [](std::string_view name) {
        return name.size() > 12 && name.ends_with(".log") &&
               std::all_of(name.begin(), name.begin() + 8,
                           [](char c) { return c >= '0' && c <= '9'; });
    };
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (dayFile(name) && (like.size() < 8 || name.substr(8) == like.substr(8))) {
            names.emplace_back(name);
        }
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    for (std::string& name : names) name = prefix + name;
    return names;
}

std::vector<LogLine> CaptureHead(const std::string& path, std::size_t most) {
    std::vector<LogLine> lines;
    IndexedCapture capture;
    if (!capture.Open(path).Ok()) return lines;
    // A capture of few data lines is not read far for them: its index shows them soon.
    std::atomic<bool> stop{false};
    capture.Filter(
        {},
        [&](std::uint64_t, const LogLine& line) {
            lines.push_back(line);
            return lines.size() < most;
        },
        &stop, [&](std::uint64_t bytes) { stop = bytes >= kMostHeadBytes; });
    return lines;
}

}  // namespace kavrel
