#pragma once
// One log file per local calendar day, "<directory>/YYYYMMDD_Duvane.log", to which each
// line is appended as a record: a 20-byte local time stamp (longer with the fraction of the
// second, see LogStamp.h), the line, CR LF.
//
// The day's file is held open with O_APPEND and each record is one write, without a lock
// and without buffering: a line is in the file when AppendParts returns (in a batch, below: when
// the batch ends), another program's lock or open handle never costs a line, and records
// of two writers of one file stay whole.
// The file is opened again for a line of another date, and when the path no longer names
// the open file (moved, deleted or replaced, as log rotation does), which is looked at
// when the clock's second has changed since the last look: lines logged before that go
// to the moved file. A write that fails or falls short is cut back to the record's start
// and closes the descriptor, so the next line opens the file again; a missing folder is
// made again.
//
// The lines of one event (a block's Received and Sent lines) or of one turn of the relay's
// loop may be gathered in a batch: its records go to the file together, in one write when
// the batch ends, so that a turn costs one write however many blocks and receivers it has. A record
// too long to gather, or of another day, first sends the batch on its way.
//
// Lost lines are told once: after a line that could not be written, and after the first
// line written again (with the count lost meanwhile), TakeNotice gives an "*ER*" line for
// the user, which the caller shows and keeps out of the file.
// One thread at a time (the relay's or the window's).

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "log/Clock.h"
#include "log/LineTime.h"
#include "platform/FileDescriptor.h"

struct iovec;

namespace kavrel {

class DailyLogFile {
  public:
    // `clock` must outlive this object.
    DailyLogFile(std::string directory, const Clock& clock);
    // Writes what a batch still holds.
    ~DailyLogFile();
    DailyLogFile(const DailyLogFile&) = delete;
    DailyLogFile& operator=(const DailyLogFile&) = delete;

    // Appends a line given in two parts as one record; false when the line did not reach
    // the file whole. A record the system wrote only in part (full disk) is cut off again,
    // so the file always ends on a record boundary (unless another writer appended after
    // it meanwhile).
    bool AppendParts(std::string_view head, std::string_view rest);
    // The same at a local time already read, so another copy of the line can carry the
    // very same stamp.
    bool AppendParts(const std::tm& local, std::string_view head, std::string_view rest);
    // The same at a moment already read, with the fraction of the second the stamps show.
    bool AppendParts(const LineTime& at, std::string_view head, std::string_view rest);

    // Digits of the second's fraction in the stamps ([DATA] STAMP): 0, 3 or 6.
    void SetStampDigits(int digits) { stampDigits_ = digits; }

    // The "*ER*" line (code page 932) due after the last AppendParts, once: writing has begun to
    // fail, or works again after lines were lost. Empty otherwise.
    std::string TakeNotice();

    // Between these, records are gathered and written together when the outermost batch
    // ends; AppendParts then tells only whether the record was taken. Batches nest.
    void BeginBatch() { ++batchDepth_; }
    void EndBatch();

    // Lets the open file go (automatic saving switched off), after what a batch gathered;
    // the next line opens it again.
    void Close();

    // The day file's path for the given local time; empty when it is too long.
    std::string PathFor(const std::tm& local) const;

  private:
    // PathFor, made again only when the day changes: every line needs it.
    const std::string& DayPath(const std::tm& local);
    // Opens the day file of `local` unless it is the open one and still at its path.
    // Returns 0 or the errno of the failing step.
    int Ready(const std::tm& local, const std::string& path);
    int Open(const std::string& path);
    int Write(std::string_view stamp, std::string_view head, std::string_view rest);
    // One write of `parts`, which hold `records` records ending at `ends`; a write that
    // falls short is cut back to the last whole record. `whole` gets the records kept.
    int WriteAll(const iovec* parts, int count, const std::size_t* ends, std::size_t records,
                 std::size_t* whole);
    // Takes a record into the batch, unless it is too long to copy; false then.
    bool Gather(const std::tm& local, const std::string& path, std::string_view stamp,
                std::string_view head, std::string_view rest);
    // Writes the gathered records, if any.
    void WriteBatch();
    void Count(bool written, int error, const std::string& path, std::uint64_t lines = 1);

    std::string directory_;
    const Clock& clock_;
    FileDescriptor file_{-1};
    std::string dayPath_;  // the path of the day `pathDay_`
    std::int64_t pathDay_ = -1;
    std::string openPath_;         // the path the open file was opened at
    std::int64_t checkedAt_ = -1;  // the second of the last look at the path
    std::uint64_t lost_ = 0;       // lines lost since writing began to fail
    std::string notice_;
    int stampDigits_ = 0;
    int batchDepth_ = 0;
    std::string batch_;                   // whole records, all for `batchPath_`
    std::vector<std::size_t> batchEnds_;  // where each record of `batch_` ends
    std::string batchPath_;
    std::tm batchLocal_{};  // the first gathered record's time
};

}  // namespace kavrel
