#include "log/LogStore.h"

#include <cstring>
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
    : view_(view), autoSave_(autoSave), dailyFile_(std::move(logDirectory), clock) {}

template <typename AppendToHistory>
void LogStore::Add(const char* text, std::size_t length, AppendToHistory appendToHistory) {
    if (running_ != 0) {
        return;
    }
    const RunningCount running(running_);

    // The item is the line's first 256 bytes, cut by bytes; as a C string it ends at the
    // first zero byte.
    const std::size_t cut = length < kMaxItemBytes ? length : kMaxItemBytes;
    const void* zero = std::memchr(text, 0, cut);
    const std::size_t itemLength =
        zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : cut;
    view_.AddItem(std::string_view(text, itemLength));
    if (view_.Count() > kMaxItems) {
        view_.DeleteItem(0);
    }
    view_.Select(view_.Count() - 1);

    const char* kept = appendToHistory();
    if (autoSave_ != 0) {
        dailyFile_.Append(kept, length);
    }
}

void LogStore::AddLogLine(const char* text, std::size_t length) {
    Add(text, length, [&]() {
        history_.Append(text, length);
        return text;
    });
}

void LogStore::AddLogLine(std::string&& line) {
    const std::size_t length = line.size();
    Add(line.c_str(), length, [&]() {
        history_.Append(std::move(line));
        return history_.Newest().c_str();
    });
}

void LogStore::Clear() {
    view_.Clear();
    history_.Clear();
}

SaveResult LogStore::SaveHistory(const std::string& path, int* error) const {
    return SaveHistoryFile(history_, path, error);
}

}  // namespace kavrel
