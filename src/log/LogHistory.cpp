#include "log/LogHistory.h"

#include <utility>

namespace kavrel {

void LogHistory::Append(const char* text, std::size_t length) {
    lines_.emplace_back(std::string(text, length));
    DropBeyondLimit();
}

void LogHistory::Append(std::string&& line) {
    lines_.emplace_back(std::move(line));
    DropBeyondLimit();
}

void LogHistory::Append(LogLine&& line) {
    lines_.push_back(std::move(line));
    DropBeyondLimit();
}

void LogHistory::DropBeyondLimit() {
    if (lines_.size() > static_cast<std::size_t>(kMaxLines)) {
        lines_.pop_front();
    }
}

}  // namespace kavrel
