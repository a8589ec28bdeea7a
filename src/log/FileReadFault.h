#pragma once
// Why a log file or capture file opened for reading was refused, and where: a file that
// cannot be read whole gives no lines at all.

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace kavrel {

struct FileReadFault {
    enum class Reason {
        None,
        CannotOpen,  // the system refused it; `error` holds errno
        CannotRead,  // a read failed; `error` holds errno
        NotAFile,    // a folder, a device
        TooLarge,    // beyond the size ログ表示 reads; `where` holds the limit in bytes
        BadStamp,    // a day file's line without its time stamp
        CutLine,     // a day file whose last line has no CR LF
        NotCapture,  // libpcap does not read it; `detail` says why
        CutCapture,  // libpcap stopped inside it; `detail` says why
        Stopped,     // the reader was told to stop
        LongLine,    // a day file's line beyond kMostLineBytes
        NotCp932,    // a day file's line with bytes that are not code page 932
        Shrunk,      // the file became shorter while it was read
        Grew,        // the file grew while it was read: what it held when opened was read
    };
    Reason reason = Reason::None;
    // Where reading stopped: the line (day file) or packet (capture), counted from 1.
    std::uint64_t where = 0;
    int error = 0;
    // A capture's: the byte where the packet `where` begins.
    std::uint64_t offset = 0;
    std::string detail;  // libpcap's own words

    bool Ok() const { return reason == Reason::None; }
};

// "<path>:<where>: <why>" in the user's words (Japanese, UTF-8); `path` as the system has it.
std::string FileReadFaultText(const std::string& path, const FileReadFault& fault);

// The longest line of a day file the indexed reader takes, without its line end.
constexpr std::size_t kMostLineBytes = std::size_t{1} << 20;

// The most bytes of a file ログ表示 reads: as much as its history holds.
constexpr std::uint64_t kMostReadableFileBytes = std::uint64_t{256} << 20;

// The refusal of a file that `info` shows is not a regular one or holds more than `limit`
// bytes; none otherwise.
FileReadFault FaultOfFileKind(const struct stat& info, std::uint64_t limit);

}  // namespace kavrel
