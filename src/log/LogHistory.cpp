#include "log/LogHistory.h"

#include <utility>

namespace kavrel {

void LogHistory::Append(LogLine&& line) {
    lines_.push_back(std::move(line));
    ++appended_;
    DropBeyondLimit();
}

void LogHistory::DropBeyondLimit() {
    if (lines_.size() > static_cast<std::size_t>(kMaxLines)) {
        lines_.pop_front();
    }
}

}  // namespace kavrel
