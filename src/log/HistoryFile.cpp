#include "log/HistoryFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "log/FileDescriptor.h"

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

// Writes all of parts[0..count), resuming after short writes. Returns 0 or the errno.
int WriteAll(int fd, iovec* parts, std::size_t count) {
    while (count > 0) {
        const ssize_t written = ::writev(fd, parts, static_cast<int>(count));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            return EIO;  // no progress and no error: give up rather than spin
        }
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return 0;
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
