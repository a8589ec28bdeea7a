#include "log/HistoryFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/FileWriting.h"

namespace kavrel {
namespace {

// Lines per writev call, each in up to three parts; well inside IOV_MAX.
constexpr std::size_t kBatch = 256;

SaveResult Fail(SaveResult result, int* error, int errorNumber) {
    if (error != nullptr) {
        *error = errorNumber;
    }
    return result;
}

}  // namespace

SaveResult SaveHistoryFile(const LogHistory& history, const std::string& path, int* error) {
    // Truncate only once the lock is ours, so a file another writer holds is left intact.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!file.IsOpen()) {
        return Fail(SaveResult::OpenFailed, error, errno);
    }
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
        return Fail(SaveResult::OpenFailed, error, errno);
    }
    // As O_TRUNC would: only a regular file has a length to cut.
    struct stat info;
    if (::fstat(file.Get(), &info) != 0) {
        return Fail(SaveResult::OpenFailed, error, errno);
    }
    if (S_ISREG(info.st_mode) && ::ftruncate(file.Get(), 0) != 0) {
        return Fail(SaveResult::OpenFailed, error, errno);
    }

    static const char kLineEnd[] = "\r\n";
    std::vector<iovec> parts;
    parts.reserve(3 * kBatch);
    auto flush = [&]() {
        const int result = WriteAll(file.Get(), parts.data(), parts.size());
        parts.clear();
        return result;
    };
    // A longer history is for ログ表示; the file holds the newest lines as it always has.
    const std::deque<LogLine>& lines = history.Lines();
    const std::size_t first = lines.size() > static_cast<std::size_t>(LogHistory::kMaxLines)
                                  ? lines.size() - static_cast<std::size_t>(LogHistory::kMaxLines)
                                  : 0;
    for (auto at = lines.begin() + static_cast<std::ptrdiff_t>(first); at != lines.end(); ++at) {
        const LogLine& line = *at;
        // A line's text ends at its first zero byte; a block's display text has none.
        const std::string_view head = line.Head();
        const std::size_t zero = head.find('\0');
        if (zero != std::string_view::npos) {
            parts.push_back({const_cast<char*>(head.data()), zero});
        } else {
            const std::string_view rest = line.DataText();
            parts.push_back({const_cast<char*>(head.data()), head.size()});
            parts.push_back({const_cast<char*>(rest.data()), rest.size()});
        }
        parts.push_back({const_cast<char*>(kLineEnd), 2});
        if (parts.size() >= 3 * kBatch) {
            if (const int failure = flush()) {
                return Fail(SaveResult::WriteFailed, error, failure);
            }
        }
    }
    if (const int failure = flush()) {
        return Fail(SaveResult::WriteFailed, error, failure);
    }
    if (file.Close() != 0) {
        return Fail(SaveResult::WriteFailed, error, errno);
    }
    return SaveResult::Saved;
}

}  // namespace kavrel
