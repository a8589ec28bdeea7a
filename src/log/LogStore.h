#pragma once
// The traffic log's store: every line goes to the log view (newest 200, cut to 256 bytes),
// to the history (newest 200, whole) and, while automatic saving is on, to the day's log
// file; when the day file begins or stops losing lines, an "*ER*" line says so in the view
// and the history. Also LOG clear and LOG save's writing.
//
// Thread: the window's thread only. Ownership: the store keeps references to the view,
// the auto-save option and the clock, which must outlive it; it owns the history.
// Re-entry: a line logged from inside AddLogLine (for instance by the view) is dropped.
// The guard belongs to this store, not to the process.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "log/Clock.h"
#include "log/DailyLogFile.h"
#include "log/HistoryFile.h"
#include "log/LogHistory.h"
#include "log/LogLine.h"
#include "log/LogSink.h"
#include "log/LogView.h"

namespace kavrel {

class LogStore : public LogSink {
  public:
    static constexpr std::size_t kMaxItemBytes = kListItemBytes;
    // The view and the history keep as many lines, so that they end alike: a row's whole
    // line is found in the history by its place from the end.
    static constexpr int kMaxItems = LogHistory::kMaxLines;

    // `autoSave` is the window's "save log automatically" value, read at every line.
    LogStore(LogView& view, std::string logDirectory, const std::int32_t& autoSave,
             const Clock& clock);

    void AddLogLine(const char* text, std::size_t length) override;
    // The same for a line the caller no longer needs: the history takes it over uncopied.
    void AddLogLine(std::string&& line) override;
    // The history keeps the block and renders it only when the line is read whole; the
    // view gets the item rendered from the block's first bytes.
    using LogSink::AddDataLine;
    void AddDataLine(std::string&& head, std::shared_ptr<const DataBlock> data,
                     const LineFacts& facts) override;

    // Digits of the second's fraction in the day file's stamps ([DATA] STAMP): 0, 3 or 6.
    void SetStampDigits(int digits);
    // Whether each item of the view begins with the line's local time ("hh:mm:ss.mmm ");
    // the view is made again from the history when it changes.
    void SetListTime(bool shown);
    // Lines the history keeps for ログ表示 ([DATA] HISTORY); the view keeps kMaxItems.
    void SetHistoryLines(int lines) { history_.SetLimits(lines); }

    // A batch's lines reach the view and the history at once, and the day file together
    // when it ends.
    void BeginBatch() override { dailyFile_.BeginBatch(); }
    void EndBatch() override;

    // Empties the view and the history; day files are left alone.
    void Clear();

    // Writes the history to `path`; see SaveHistoryFile. Changes neither view nor history.
    SaveResult SaveHistory(const std::string& path, int* error) const;

    const LogHistory& History() const { return history_; }
    // Today's day file, while automatic saving is on; empty otherwise.
    std::string DayFilePath() const;

  private:
    // The steps of every AddLogLine.
    void Add(std::string&& head, std::shared_ptr<const DataBlock> data, const LineFacts& facts);
    // Shows and keeps the "*ER*" line the day file has due, if any, stamped `stamp`.
    void TellDayFileNotice(LineStamp stamp);
    // Adds the line's item to the view.
    void Show(const LogLine& line);

    LogView& view_;
    const std::int32_t& autoSave_;
    const Clock& clock_;
    int stampDigits_ = 0;
    bool listTime_ = false;
    DailyLogFile dailyFile_;
    LogHistory history_;
    int running_ = 0;
};

}  // namespace kavrel
