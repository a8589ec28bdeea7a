#pragma once
// The traffic log of the relay without a window: every line goes to an output descriptor
// (standard output) as the window's list shows it, its first 256 bytes cut at a whole
// character, converted to UTF-8 after the day files' time stamp and followed by a line
// feed, in one write; while automatic saving is on, the whole line also goes to the day's
// log file exactly as the window writes it.
//
// The relay never waits on its output. A terminal is written through a non-blocking open
// file description of the log's own, so the shell's stays as it was; any other descriptor
// is made non-blocking while the log lives. While the output takes nothing, lines are
// dropped and counted; the caller watches OutputFd() while Behind() and calls CatchUp()
// when it takes bytes again, which tells the number dropped at once. A line the output
// took only in part is finished before anything else, so lines are never torn. The
// caller ignores SIGPIPE. Thread: the relay's thread only. The log keeps references to
// the auto-save option and the clock, which must outlive it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/Clock.h"
#include "log/Cp932Utf8Table.h"
#include "log/DailyLogFile.h"
#include "log/LineRecord.h"
#include "log/LineTime.h"
#include "log/LogLine.h"
#include "log/LogSink.h"
#include "platform/FileDescriptor.h"

namespace kavrel {

// Takes every line as it is logged, beside the output (the journal, the web view): on the
// relay's thread, and must not wait.
class LineListener {
  public:
    virtual ~LineListener() = default;
    // `at` is null when the time is unknown; `data` null for a plain line.
    virtual void Logged(const LineTime* at, std::string_view head, const DataBlock* data) = 0;
};

class ServiceLog : public LogSink {
  public:
    // The bytes of a line the output shows.
    static constexpr std::size_t kMaxOutputBytes = kListItemBytes;

    ServiceLog(int outputFd, std::string logDirectory, const std::int32_t& autoSave,
               const Clock& clock);
    // Tries once more to finish a torn line and tell the dropped count, and gives the
    // descriptor its blocking mode back.
    ~ServiceLog() override;
    ServiceLog(const ServiceLog&) = delete;
    ServiceLog& operator=(const ServiceLog&) = delete;

    using LogSink::AddDataLine;
    using LogSink::AddLogLine;
    void AddLogLine(const char* text, std::size_t length) override;
    // Renders only the part of the block that the output shows, unless the day file needs
    // the whole line.
    void AddDataLine(std::string&& head, std::shared_ptr<const DataBlock> data,
                     const LineFacts& facts) override;

    // Digits of the second's fraction in the output's and the day file's stamps
    // ([DATA] STAMP): 0, 3 or 6.
    void SetStampDigits(int digits);
    // A batch's lines go to the output in one write, and to the day file in another,
    // when it ends (a long batch's in a few).
    void BeginBatch() override;
    void EndBatch() override;

    // [SERVICE] OUTPUT=JSON: every line goes out as one JSON object (JsonLine) of
    // `instance`, and the output's text lines (a status report) each as one of event
    // "report". The day file stays as it is.
    void SetJsonOutput(std::string instance);
    bool JsonOutput() const { return json_; }
    // The output's lines go only to the listeners (the journal takes them in their place);
    // AddOutputText's still go out.
    void SetOutputTaken(bool taken) { outputTaken_ = taken; }
    // `listener` hears every line from now on; it must outlive the log.
    void AddListener(LineListener* listener) { listeners_.push_back(listener); }

    // Whole lines of UTF-8 text for the output only (a status report, each line already
    // stamped and ended): they go out as the log's lines do, or are counted as dropped.
    void AddOutputText(std::string text);

    // The descriptor the output is written through; it may be the log's own.
    int OutputFd() const { return outputFd_; }
    // The output took nothing or only part of the last lines, and may take more later: the
    // rest or the dropped count is still to be written.
    bool Behind() const;
    // The output has room again: finishes a torn line and tells the number dropped.
    void CatchUp();

    // The output line of `shown` (the line's first bytes) at `local`: stamp, UTF-8 text
    // cut at a whole character within kMaxOutputBytes, line feed. Without a local time
    // (null) the line goes out without its stamp.
    std::string OutputLine(const std::tm* local, std::string_view shown) const;

  private:
    // OutputLine at a moment that may show the fraction of its second.
    std::string OutputLineAt(const LineTime* at, std::string_view shown) const;
    // The same appended to `out`, so that a batch takes its lines without a copy of each:
    // the line `head` + `data`'s display text as the window's list shows it, or as JSON.
    void AppendOutputLine(std::string& out, const LineTime* at, std::string_view head,
                          const DataBlock* data = nullptr) const;
    // Reads the clock as the stamps need it; null when it cannot tell the time.
    const LineTime* Now(LineTime& out) const;
    void Add(std::string_view head, const DataBlock* data, const LineTime* at);
    // Writes the output line without ever waiting (or gathers it in a batch); counts it as
    // dropped when the output takes nothing.
    void Output(const LineTime* at, std::string_view head, const DataBlock* data = nullptr);
    // Writes `lines` (`count` output lines made at `at`) in one go, after the dropped
    // count if one is due.
    void WriteLines(const LineTime* at, std::string& lines, std::uint64_t count);
    // Writes the lines a batch gathered, if any.
    void WriteBatch();
    // Writes what is pending; true when nothing is left.
    bool WritePending();
    // One write that never waits; notes whether a failure may pass.
    ssize_t WriteOnce(std::string_view bytes);

    FileDescriptor ownOutput_{-1};  // a terminal's own description, when it could be had
    int outputFd_;
    int originalFlags_ = -1;  // the descriptor's flags before, when changed
    bool pollFirst_ = false;  // could not be made non-blocking: asked whether it has room
    bool gone_ = false;       // the last write failed for good (no reader, a hang-up)
    const std::int32_t& autoSave_;
    const Clock& clock_;
    DailyLogFile dailyFile_;
    Cp932Utf8Table table_;
    std::string pending_;  // the unwritten rest of the lines the output began to take
    std::uint64_t dropped_ = 0;
    int batchDepth_ = 0;
    std::string batch_;  // output lines gathered by a batch
    std::uint64_t batchLines_ = 0;
    bool batchStamped_ = false;
    LineTime batchTime_;  // the first gathered line's time
    int stampDigits_ = 0;
    bool json_ = false;
    bool outputTaken_ = false;
    std::string instance_;
    std::vector<LineListener*> listeners_;
};

}  // namespace kavrel
