#pragma once
// A day log file of any size, read in large chunks and never held whole: an index of where
// its lines begin (every kIndexStep-th line's offset, so the index is a small part of the
// file), a line fetched by its number, and a filter that looks for its text in the file's
// bytes and reads a line's fields only where the text was found.
//
// The file is read as far as it is whole: a line without its stamp, a line beyond
// kMostLineBytes, bytes that are not code page 932, a last line without its end, a file
// cut while read stop the reading there, and the fault says at which line and why. A file
// that grows while read is read as it was when opened (Reason::Grew says so); a cut last
// line of a file still being written is then no fault.
//
// One thread at a time; `stop` may be set from another thread to end a scan early.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "log/FileReadFault.h"
#include "log/LogFilter.h"
#include "log/LogLine.h"
#include "platform/FileDescriptor.h"

namespace kavrel {

// A LogFilter over a day file, with a time range of the lines' stamps.
struct DayFileFilter {
    LogFilter lines;
    // The peer's address alone, as the line shows it (any port); empty: any.
    std::string address;
    // Epoch nanoseconds, from inclusive, to exclusive; -1: open.
    std::int64_t from = -1;
    std::int64_t to = -1;
    // Seconds of the local day, for a range given as times of day only; -1: open.
    int fromSecond = -1;
    int toSecond = -1;

    bool TakesStamp(const LineStamp& stamp) const;
};

class IndexedDayFile {
  public:
    static constexpr std::uint64_t kIndexStep = 64;

    // Opens the file; nothing is read yet.
    FileReadFault Open(const std::string& path);

    // Reads the whole file (as it was when opened), indexing its lines; `progress` (may be
    // empty) is told the bytes read so far after each chunk. The fault is also kept.
    using Progress = std::function<void(std::uint64_t)>;
    FileReadFault Index(const std::atomic<bool>* stop = nullptr, const Progress& progress = {});

    // Follows a file being written: reads and indexes the lines appended since the last
    // whole line read (by Index, Filter, Count or an earlier call), the file's size taken
    // anew; Lines() and Size() grow. A last line not yet ended is no fault here: it is read
    // once whole. Goes on only from a file whose lines so far were whole (or that grew).
    FileReadFault IndexAppended(const std::atomic<bool>* stop = nullptr);

    // The lines of the file's whole part that `filter` takes, in order, each given with its
    // number (from 1) and its text as the file has it (without its line end); `found`
    // returns false to end the search. Indexes the file as it goes.
    using Found = std::function<bool(std::uint64_t, std::string_view, const LogLine&)>;
    FileReadFault Filter(const DayFileFilter& filter, const Found& found,
                         const std::atomic<bool>* stop = nullptr, const Progress& progress = {});
    // Filter over the lines appended since (see IndexAppended).
    FileReadFault FilterAppended(const DayFileFilter& filter, const Found& found,
                                 const std::atomic<bool>* stop = nullptr);

    // The number of the lines `Filter` would give, into `count`. A line that holds a text
    // sought alone is counted without reading its fields where the text is plainly there.
    FileReadFault Count(const DayFileFilter& filter, std::uint64_t& count,
                        const std::atomic<bool>* stop = nullptr, const Progress& progress = {});

    // Line `number` (from 1) of the indexed part, without its line end; false when there is
    // none or it cannot be read.
    bool Record(std::uint64_t number, std::string& out) const;
    bool Line(std::uint64_t number, LogLine& out) const;

    // For a view while the index is built on another thread: called between chunks (from
    // `progress`), appends the offsets kept from the `from`-th on to `starts` and gives the
    // lines indexed so far; another reader of the same file takes them with AddIndexed.
    std::uint64_t IndexedSoFar(std::size_t from, std::vector<std::uint64_t>& starts) const;
    // Takes what IndexedSoFar gave, after the offsets it holds: its lines can then be read.
    void AddIndexed(std::uint64_t lines, const std::vector<std::uint64_t>& starts);

    std::uint64_t Lines() const { return lines_; }
    std::uint64_t Size() const { return size_; }
    const FileReadFault& Fault() const { return fault_; }

  private:
    // Filter, with or without the lines.
    FileReadFault Search(const DayFileFilter& filter, const Found* found, std::uint64_t& count,
                         const std::atomic<bool>* stop, const Progress& progress, bool appended);
    // Reads the file chunk by chunk; `region` is given each run of whole lines (each with
    // its line end), the number of its first line and where each of its lines ends.
    using Region =
        std::function<bool(std::string_view, std::uint64_t, const std::vector<std::uint32_t>&)>;
    // `appended`: from where the last scan's whole lines ended, as IndexAppended reads.
    FileReadFault Scan(const Region& region, const std::atomic<bool>* stop,
                       const Progress& progress, bool appended);

    FileDescriptor file_{-1};
    std::uint64_t size_ = 0;  // when opened
    std::uint64_t lines_ = 0;
    std::uint64_t end_ = 0;              // where the last whole line read ends
    std::vector<std::uint64_t> starts_;  // of lines 1, 1 + kIndexStep, ...
    FileReadFault fault_;
};

// Runs `filter` over the file, giving each matching line's number, in order. A decoded field
// is sought in the 解析 lines alone (found by their tag at the file's speed), and a Received
// line matches by the 解析 line after it, as LogFilter's two-argument Matches takes it.
// With `appended`, over the lines appended since the last read (as FilterAppended).
FileReadFault FilterDayFileLines(IndexedDayFile& file, const LogFilter& filter,
                                 const std::atomic<bool>* stop,
                                 const std::function<void(std::uint64_t)>& take,
                                 bool appended = false);

// True when `bytes` are code page 932 text: single bytes, half-width katakana and the
// double-byte characters the code page assigns. `bad` is set to the first byte that is not.
bool IsCp932Text(std::string_view bytes, std::size_t& bad);

}  // namespace kavrel
