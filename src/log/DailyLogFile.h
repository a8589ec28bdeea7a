#pragma once
// One log file per local calendar day, "<directory>/YYYYMMDD_Duvane.log", to which each
// line is appended as a record: a 20-byte local time stamp, the line, CR LF.
//
// The file is opened, locked, written and closed for every line, so a line is in the file
// when Append returns and no descriptor stays open between lines. The lock is a
// non-blocking exclusive flock: while another writer holds the file, lines are lost for
// the file. Failures are not reported to the user; Append's result is for tests.
// Window's thread only (not thread-safe).

#include <cstddef>
#include <string>
#include <string_view>

#include "log/Clock.h"

namespace kavrel {

class DailyLogFile {
  public:
    // Paths longer than this, terminator included, are not written.
    static constexpr std::size_t kMaxPath = 256;

    // `clock` must outlive this object.
    DailyLogFile(std::string directory, const Clock& clock);

    // Appends one record; false when the line did not reach the file whole. A record the
    // system wrote only in part (full disk) is cut off again, so the file always ends on a
    // record boundary.
    bool Append(const char* text, std::size_t length) const;
    // The same at a local time already read, so another copy of the line can carry the
    // very same stamp.
    bool Append(const std::tm& local, const char* text, std::size_t length) const;
    // A line given in two parts, written as one record.
    bool AppendParts(std::string_view head, std::string_view rest) const;
    bool AppendParts(const std::tm& local, std::string_view head, std::string_view rest) const;

    // The day file's path for the given local time; empty when it is too long.
    std::string PathFor(const std::tm& local) const;

  private:
    std::string directory_;
    const Clock& clock_;
};

}  // namespace kavrel
