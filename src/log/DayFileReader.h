#pragma once
// Reads a day log file back into lines, so a past day is searched, filtered, shown byte by
// byte and exported as the live history is: each record's stamp (whole seconds, ms or us),
// its text, and for a Received or Sent line the block its text shows, read back from the
// log's notation (control names, <xx> groups, code page 932 text, or hexadecimal groups
// when it was logged so). A text that does not read back as exactly itself (a '<' the
// block held, text logged as UTF-8) stays whole as a plain line's text.
//
// A file that cannot be read whole gives no lines: the fault says where and why. Any
// thread; `stop` may be set from another thread to end the reading early.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/FileReadFault.h"
#include "log/LogHistory.h"

namespace kavrel {

// Appends the lines of the day file at `path` to `into` (empty on a fault).
FileReadFault ReadDayFile(const std::string& path, LogHistory& into,
                          const std::atomic<bool>* stop = nullptr);

// The same for a file's contents already in memory.
FileReadFault ReadDayFileText(std::string_view text, LogHistory& into,
                              const std::atomic<bool>* stop = nullptr);

// The time stamp "YYYY/MM/DD hh:mm:ss[.mmm|.uuuuuu] " at the start of `record`: its length
// with its blank, or 0 when there is none. A reader of many lines keeps a StampCache: the
// lines of one minute then need the time zone's rules once.
struct StampCache {
    long minute = -1;        // the minute's date and time, as one number
    std::int64_t start = 0;  // its epoch seconds
};
std::size_t ReadLineStamp(std::string_view record, LineStamp& stamp, StampCache* cache = nullptr);
// The same length, for a check of the stamp alone.
std::size_t LineStampLength(std::string_view record);

// The line of `text` (a record without its stamp and line end): a data line with its block
// when its text reads back as exactly itself, else a plain line.
LogLine DayFileLine(std::string_view text, const LineStamp& stamp);

// The whole of the file at `path`, at most `limit` bytes; used by the readers.
FileReadFault ReadWholeFile(const std::string& path, std::uint64_t limit, std::string& out);

}  // namespace kavrel
