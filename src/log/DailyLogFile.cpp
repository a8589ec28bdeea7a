#include "log/DailyLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "log/DayFilePath.h"
#include "log/LogNotices.h"
#include "log/LogStamp.h"

namespace kavrel {
namespace {

// The most a batch gathers before it is written: a few hundred short lines. Longer
// records are written as they come, where a copy would cost more than the write saves.
constexpr std::size_t kBatchBytes = 32 * 1024;

// A number that changes with every second of local time, for "looked at this second".
std::int64_t SecondOf(const std::tm& local) {
    std::int64_t key = local.tm_year;
    for (int part : {local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec}) {
        key = key * 64 + part;
    }
    return key;
}

}  // namespace

DailyLogFile::DailyLogFile(std::string directory, const Clock& clock)
    : directory_(std::move(directory)), clock_(clock) {}

DailyLogFile::~DailyLogFile() {
    WriteBatch();
}

void DailyLogFile::EndBatch() {
    if (batchDepth_ > 0 && --batchDepth_ == 0) {
        WriteBatch();
    }
}

void DailyLogFile::Close() {
    WriteBatch();
    file_.Close();
}

std::string DailyLogFile::PathFor(const std::tm& local) const {
    return DayFilePath(directory_, local, ".log");
}

const std::string& DailyLogFile::DayPath(const std::tm& local) {
    const std::int64_t day = (std::int64_t{local.tm_year} * 16 + local.tm_mon) * 32 + local.tm_mday;
    if (day != pathDay_) {
        dayPath_ = PathFor(local);
        pathDay_ = day;
    }
    return dayPath_;
}

bool DailyLogFile::AppendParts(std::string_view head, std::string_view rest) {
    // The file's date and the stamp come from one reading, so a line logged at midnight
    // never lands in one day's file with the other day's stamp.
    LineTime now;
    const bool known = stampDigits_ == 0 ? clock_.LocalNow(now.local) : ReadLineTime(clock_, now);
    if (!known) {
        Count(false, EINVAL, directory_);
        return false;
    }
    return AppendParts(now, head, rest);
}

bool DailyLogFile::AppendParts(const std::tm& local, std::string_view head, std::string_view rest) {
    LineTime at;
    at.local = local;
    return AppendParts(at, head, rest);
}

bool DailyLogFile::AppendParts(const LineTime& at, std::string_view head, std::string_view rest) {
    const std::tm& local = at.local;
    const std::string& path = DayPath(local);
    if (path.empty()) {
        Count(false, ENAMETOOLONG, directory_);
        return false;
    }
    char stampText[kLongestLogStamp + 1];
    const std::size_t length = FormatLogStamp(local, at.epochNanoseconds, stampDigits_, stampText);
    if (length == 0) {
        Count(false, EINVAL, path);  // a year beyond 9999 or a broken time
        return false;
    }
    const std::string_view stamp(stampText, length);
    if (batchDepth_ > 0 && Gather(local, path, stamp, head, rest)) {
        return true;
    }
    int error = Ready(local, path);
    if (error == 0) {
        error = Write(stamp, head, rest);
    }
    Count(error == 0, error, path);
    return error == 0;
}

bool DailyLogFile::Gather(const std::tm& local, const std::string& path, std::string_view stamp,
                          std::string_view head, std::string_view rest) {
    const std::size_t size = stamp.size() + head.size() + rest.size() + 2;
    if (!batchEnds_.empty() && (path != batchPath_ || batch_.size() + size > kBatchBytes)) {
        WriteBatch();  // what is gathered goes first, to its own day's file
    }
    if (size > kBatchBytes) {
        return false;
    }
    if (batchEnds_.empty()) {
        batchPath_ = path;
        batchLocal_ = local;
    }
    batch_.append(stamp).append(head).append(rest).append("\r\n", 2);
    batchEnds_.push_back(batch_.size());
    return true;
}

void DailyLogFile::WriteBatch() {
    if (batchEnds_.empty()) {
        return;
    }
    std::size_t whole = 0;
    int error = Ready(batchLocal_, batchPath_);
    if (error == 0) {
        iovec bytes{batch_.data(), batch_.size()};
        error = WriteAll(&bytes, 1, batchEnds_.data(), batchEnds_.size(), &whole);
    }
    Count(error == 0, error, batchPath_, batchEnds_.size() - whole);
    batch_.clear();
    batchEnds_.clear();
}

std::string DailyLogFile::TakeNotice() {
    return std::exchange(notice_, std::string());
}

int DailyLogFile::Ready(const std::tm& local, const std::string& path) {
    const std::int64_t second = SecondOf(local);
    if (file_.IsOpen() && path != openPath_) {
        file_.Close();  // a new day
    }
    if (file_.IsOpen() && second != checkedAt_) {
        checkedAt_ = second;
        // Moved, deleted or replaced: the path names another file now, or none.
        struct stat named, held;
        if (::stat(path.c_str(), &named) != 0 || ::fstat(file_.Get(), &held) != 0 ||
            named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
            file_.Close();
        }
    }
    if (file_.IsOpen()) {
        return 0;
    }
    const int error = Open(path);
    if (error == 0) {
        checkedAt_ = second;
    }
    return error;
}

int DailyLogFile::Open(const std::string& path) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    int fd = ::open(path.c_str(), kFlags, 0644);
    int error = fd < 0 ? errno : 0;
    if (error == ENOENT) {
        // The folder has gone (deleted while the relay runs): make it again, once per line.
        if (::mkdir(directory_.c_str(), 0755) != 0 && errno != EEXIST) {
            return errno;
        }
        fd = ::open(path.c_str(), kFlags, 0644);
        error = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
        return error;
    }
    file_ = FileDescriptor(fd);
    openPath_ = path;
    return 0;
}

int DailyLogFile::Write(std::string_view stamp, std::string_view head, std::string_view rest) {
    static const char kLineEnd[] = "\r\n";
    iovec parts[] = {
        {const_cast<char*>(stamp.data()), stamp.size()},
        {const_cast<char*>(head.data()), head.size()},
        {const_cast<char*>(rest.data()), rest.size()},
        {const_cast<char*>(kLineEnd), 2},
    };
    const std::size_t end = stamp.size() + head.size() + rest.size() + 2;
    std::size_t whole = 0;
    return WriteAll(parts, 4, &end, 1, &whole);
}

int DailyLogFile::WriteAll(const iovec* parts, int count, const std::size_t* ends,
                           std::size_t records, std::size_t* whole) {
    const std::size_t total = ends[records - 1];
    *whole = 0;
    // One write for the record (or the batch): O_APPEND places it at the end as a whole,
    // even between the records of another writer. It is never resumed, which could put
    // another writer's record inside this one.
    ssize_t written;
    do {
        written = ::writev(file_.Get(), parts, count);
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(total)) {
        *whole = records;
        return 0;
    }
    // A short write (full disk, size limit) reports no reason; the usual one is told.
    const int error = written < 0 ? errno : ENOSPC;
    if (written > 0) {
        const auto taken = static_cast<std::size_t>(written);
        while (*whole < records && ends[*whole] <= taken) {
            ++*whole;
        }
        const std::size_t torn = taken - (*whole == 0 ? 0 : ends[*whole - 1]);
        // Cut the torn record off, unless another writer has appended after it: cutting
        // then would take that writer's record too.
        const off_t end = ::lseek(file_.Get(), 0, SEEK_CUR);
        struct stat after;
        if (torn != 0 && end >= static_cast<off_t>(torn) && ::fstat(file_.Get(), &after) == 0 &&
            after.st_size == end) {
            static_cast<void>(::ftruncate(file_.Get(), end - static_cast<off_t>(torn)));
        }
    }
    file_.Close();  // the next line opens the file again
    return error;
}

void DailyLogFile::Count(bool written, int error, const std::string& path, std::uint64_t lines) {
    if (written) {
        if (lost_ != 0) {
            notice_ = DayFileWorkingLine(path, lost_);
            lost_ = 0;
        }
        return;
    }
    if (lost_ == 0) {
        notice_ = DayFileFailingLine(path, error);
    }
    lost_ += lines;
}

}  // namespace kavrel
