#include "log/DailyLogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "log/LogStamp.h"
#include "platform/FileDescriptor.h"
#include "platform/FileWriting.h"

namespace kavrel {
DailyLogFile::DailyLogFile(std::string directory, const Clock& clock)
    : directory_(std::move(directory)), clock_(clock) {}

std::string DailyLogFile::PathFor(const std::tm& local) const {
    char path[kMaxPath];
    const int length =
        std::snprintf(path, sizeof path, "%s/%04d%02d%02d_Duvane.log", directory_.c_str(),
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
        return {};
    }
    return std::string(path, static_cast<std::size_t>(length));
}

bool DailyLogFile::Append(const char* text, std::size_t length) const {
    return AppendParts(std::string_view(text, length), {});
}

bool DailyLogFile::Append(const std::tm& local, const char* text, std::size_t length) const {
    return AppendParts(local, std::string_view(text, length), {});
}

bool DailyLogFile::AppendParts(std::string_view head, std::string_view rest) const {
    // The file's date and the stamp come from one reading, so a line logged at midnight
    // never lands in one day's file with the other day's stamp.
    std::tm local{};
    if (!clock_.LocalNow(local)) {
        return false;
    }
    return AppendParts(local, head, rest);
}

bool DailyLogFile::AppendParts(const std::tm& local, std::string_view head,
                               std::string_view rest) const {
    const std::string path = PathFor(local);
    if (path.empty()) {
        return false;
    }
    char stamp[kLogStampLength + 1];
    if (!FormatLogStamp(local, stamp)) {
        return false;  // a year beyond 9999 or a broken time
    }

    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (file.Get() < 0) {
        return false;
    }
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
        return false;  // another writer has it: the line is lost for the file
    }
    // O_APPEND puts every write at the end, so no separate seek is needed.
    static const char kLineEnd[] = "\r\n";
    iovec parts[] = {
        {stamp, kLogStampLength},
        {const_cast<char*>(head.data()), head.size()},
        {const_cast<char*>(rest.data()), rest.size()},
        {const_cast<char*>(kLineEnd), 2},
    };
    std::size_t written = 0;
    const bool whole = WriteAll(file.Get(), parts, 4, &written) == 0;
    // A short write (full disk, size limit) must not leave part of a record for the next
    // one to be glued onto: cut the file back to where the record began, and the line is
    // lost like any other. The lock keeps our other writers from moving the end meanwhile.
    struct stat after;
    const bool cutBack =
        whole || (::fstat(file.Get(), &after) == 0 &&
                  ::ftruncate(file.Get(), after.st_size - static_cast<off_t>(written)) == 0);
    // Closing releases the lock; a failed close means the data may not have reached the file.
    const bool closed = file.Close() == 0;
    return whole && cutBack && closed;
}

}  // namespace kavrel
