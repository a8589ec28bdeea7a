#pragma once
// What ログ表示 shows of opened files: their lines read by number through an index, the
// files never held whole. One day file, a capture, or day files one after another as one
// log (a folder's, in date order); each has a filter that runs over all of it on readers
// of its own, for a thread other than the window's.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/FileReadFault.h"
#include "log/IndexedCapture.h"
#include "log/IndexedDayFile.h"
#include "log/LogFilter.h"
#include "log/LogLine.h"

namespace kavrel {

class FileLines {
  public:
    virtual ~FileLines() = default;
    virtual std::uint64_t Lines() const = 0;
    // Line `number` (from 1); false when there is none or it cannot be read.
    virtual bool Line(std::uint64_t number, LogLine& out) const = 0;
};

// A day file's reader, whose index the window goes on adding to as it is built.
class DayFileLines : public FileLines {
  public:
    explicit DayFileLines(std::shared_ptr<IndexedDayFile> file) : file_(std::move(file)) {}
    std::uint64_t Lines() const override { return file_->Lines(); }
    bool Line(std::uint64_t number, LogLine& out) const override {
        return file_->Line(number, out);
    }

  private:
    std::shared_ptr<IndexedDayFile> file_;
};

// A capture: the lines its index's thread has read so far (AddIndexed), then its whole
// index (Replace). A line is read again from the file by libpcap, so reading moves the
// file's position: one thread at a time.
class CaptureLines : public FileLines {
  public:
    explicit CaptureLines(std::unique_ptr<IndexedCapture> capture) : capture_(std::move(capture)) {}
    std::uint64_t Lines() const override { return capture_->Lines(); }
    bool Line(std::uint64_t number, LogLine& out) const override {
        return capture_->Line(number, out);
    }
    const IndexedCapture& Capture() const { return *capture_; }
    void AddIndexed(IndexedCapture::Growth&& growth) { capture_->AddIndexed(std::move(growth)); }
    void Replace(std::unique_ptr<IndexedCapture> capture) { capture_ = std::move(capture); }

  private:
    std::unique_ptr<IndexedCapture> capture_;
};

// Day files one after another as one log: line numbers go on from a file into the next.
// The last one may still grow (a day file being written, followed).
class TimelineLines : public FileLines {
  public:
    // Adds a file after the others; those before it are whole from now on.
    void Add(std::shared_ptr<IndexedDayFile> file);
    std::uint64_t Lines() const override;
    bool Line(std::uint64_t number, LogLine& out) const override;
    std::size_t Files() const { return files_.size(); }
    // The lines of the files before the last.
    std::uint64_t Before() const { return ends_.empty() ? 0 : ends_.back(); }
    const std::shared_ptr<IndexedDayFile>& Last() const { return files_.back(); }
    const std::shared_ptr<IndexedDayFile>& File(std::size_t i) const { return files_[i]; }
    // Counts the lines of the files before the last again, once one of them has taken more
    // of its index (a folder's files shown while indexed, one after another).
    void Recount();

  private:
    std::vector<std::shared_ptr<IndexedDayFile>> files_;
    std::vector<std::uint64_t> ends_;  // lines of the files before the last, summed
};

// Runs `filter` over the files at `paths` as one log (a capture alone, with `capture`), each
// on a reader of its own, giving each matching line's number in the whole, in order; stops
// early once `stop` is set. A file's lines are those it had when its reading began.
FileReadFault FilterFiles(const std::vector<std::string>& paths, bool capture,
                          const LogFilter& filter, const std::atomic<bool>* stop,
                          const std::function<void(std::uint64_t)>& take);

// The day files (YYYYMMDD_*.log) of `folder`, as paths, in date order; with `like` (a day
// file's name) only those whose names go on after the date as its does (one instance's).
std::vector<std::string> DayFilesOf(const std::string& folder, std::string_view like = {});

// The first lines of the capture at `path` (at most `most`), read at once for a first screen.
std::vector<LogLine> CaptureHead(const std::string& path, std::size_t most);

}  // namespace kavrel
