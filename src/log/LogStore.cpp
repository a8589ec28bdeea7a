#include "log/LogStore.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace kavrel {
namespace {

// Counts a running AddLogLine and uncounts it on every way out, so an exception from the
// view cannot leave the log refusing every later line.
class RunningCount {
  public:
    explicit RunningCount(int& count) : count_(count) { ++count_; }
    RunningCount(const RunningCount&) = delete;
    RunningCount& operator=(const RunningCount&) = delete;
    ~RunningCount() { --count_; }

  private:
    int& count_;
};

}  // namespace

LogStore::LogStore(LogView& view, std::string logDirectory, const std::int32_t& autoSave,
                   const Clock& clock)
    : view_(view), autoSave_(autoSave), clock_(clock), dailyFile_(std::move(logDirectory), clock) {}

void LogStore::SetStampDigits(int digits) {
    stampDigits_ = digits;
    dailyFile_.SetStampDigits(digits);
}

void LogStore::SetListTime(bool shown) {
    if (shown == listTime_) {
        return;
    }
    listTime_ = shown;
    view_.Clear();
    // The view ends as the history does, with at most its own count of lines.
    const std::deque<LogLine>& lines = history_.Lines();
    const std::size_t count = std::min(lines.size(), static_cast<std::size_t>(kMaxItems));
    for (auto at = lines.end() - static_cast<std::ptrdiff_t>(count); at != lines.end(); ++at) {
        Show(*at);
    }
}

void LogStore::Add(std::string&& head, std::shared_ptr<const DataBlock> data,
                   const LineFacts& facts) {
    if (running_ != 0) {
        return;
    }
    const RunningCount running(running_);

    // One reading gives the day file's date and stamp and the history's time.
    LineTime now;
    const LineTime* at = facts.at;
    if (at == nullptr && ReadLineTime(clock_, now)) {
        at = &now;
    }
    const LineStamp stamp = at != nullptr ? LineStamp::Of(*at) : LineStamp{};
    LogLine line(std::move(head), std::move(data), stamp,
                 LineTiming{facts.sinceReceived, facts.reply});
    Show(line);
    bool filed = false;
    if (autoSave_ == 0) {
        dailyFile_.Close();
    } else if (at != nullptr) {
        filed = dailyFile_.AppendParts(*at, line.Head(), line.DataText());
    } else {
        filed = dailyFile_.AppendParts(line.Head(), line.DataText());
    }
    history_.Append(std::move(line), filed);
    TellDayFileNotice(stamp);
}

void LogStore::EndBatch() {
    dailyFile_.EndBatch();
    if (running_ == 0) {
        const RunningCount running(running_);
        LineTime now;
        TellDayFileNotice(ReadLineTime(clock_, now) ? LineStamp::Of(now) : LineStamp{});
    }
}

// Lines the day file loses are told in the list and the history, not in the file.
void LogStore::TellDayFileNotice(LineStamp stamp) {
    std::string notice = dailyFile_.TakeNotice();
    if (!notice.empty()) {
        LogLine noticeLine(std::move(notice), stamp);
        Show(noticeLine);
        history_.Append(std::move(noticeLine));
    }
}

void LogStore::Show(const LogLine& line) {
    // Cut by bytes, even inside a character: the list shows what it can of it.
    if (listTime_) {
        std::string item = line.Stamp().Text(stampDigits_ == 6 ? 6 : 3);
        item += ' ';
        item += line.Item(kMaxItemBytes);
        view_.AddItem(item);
    } else {
        view_.AddItem(line.Item(kMaxItemBytes));
    }
    if (view_.Count() > kMaxItems) {
        view_.DeleteItem(0);
    }
    view_.Select(view_.Count() - 1);
}

void LogStore::AddLogLine(const char* text, std::size_t length) {
    Add(std::string(text, length), nullptr, LineFacts{});
}

void LogStore::AddLogLine(std::string&& line) {
    Add(std::move(line), nullptr, LineFacts{});
}

void LogStore::AddDataLine(std::string&& head, std::shared_ptr<const DataBlock> data,
                           const LineFacts& facts) {
    Add(std::move(head), std::move(data), facts);
}

void LogStore::Clear() {
    view_.Clear();
    history_.Clear();
}

std::string LogStore::DayFilePath() const {
    std::tm local{};
    if (autoSave_ == 0 || !clock_.LocalNow(local)) return std::string();
    return dailyFile_.PathFor(local);
}

SaveResult LogStore::SaveHistory(const std::string& path, int* error) const {
    return SaveHistoryFile(history_, path, error);
}

}  // namespace kavrel
