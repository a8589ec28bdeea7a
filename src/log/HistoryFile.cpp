#include "log/HistoryFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/FileWriting.h"

namespace kavrel {
namespace {

// Lines and line ends per writev call; well inside IOV_MAX.
constexpr std::size_t kBatch = 512;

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
    parts.reserve(2 * kBatch);
    auto flush = [&]() {
        const int result = WriteAll(file.Get(), parts.data(), parts.size());
        parts.clear();
        return result;
    };
    for (const std::string& line : history) {
        // A line's text ends at its first zero byte.
        const void* zero = std::memchr(line.data(), 0, line.size());
        const std::size_t length =
            zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - line.data())
                 : line.size();
        parts.push_back({const_cast<char*>(line.data()), length});
        parts.push_back({const_cast<char*>(kLineEnd), 2});
        if (parts.size() >= 2 * kBatch) {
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
