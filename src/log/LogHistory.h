#pragma once
// The newest log lines, kept whole in memory for saving on demand.
// Owned by the log store; used on the window's thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <string>

#include "log/LogLine.h"

namespace kavrel {

class LogHistory {
  public:
    static constexpr int kMaxLines = 200;

    // Appends the line and drops the oldest line beyond kMaxLines.
    void Append(LogLine&& line);
    void Clear() { lines_.clear(); }

    int Count() const { return static_cast<int>(lines_.size()); }
    // Lines appended since the history began (Clear does not reset it): a view tells new
    // lines by it.
    std::uint64_t Appended() const { return appended_; }
    // Oldest first.
    const std::deque<LogLine>& Lines() const { return lines_; }

    // The lines' whole texts, oldest first; each is rendered as it is read.
    class TextIterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string;

        TextIterator() = default;
        explicit TextIterator(std::deque<LogLine>::const_iterator at) : at_(at) {}
        std::string operator*() const { return at_->Text(); }
        TextIterator& operator++() {
            ++at_;
            return *this;
        }
        TextIterator operator++(int) {
            TextIterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const TextIterator&) const = default;

      private:
        std::deque<LogLine>::const_iterator at_;
    };
    TextIterator begin() const { return TextIterator(lines_.begin()); }
    TextIterator end() const { return TextIterator(lines_.end()); }

  private:
    void DropBeyondLimit();

    std::deque<LogLine> lines_;
    std::uint64_t appended_ = 0;
};

}  // namespace kavrel
