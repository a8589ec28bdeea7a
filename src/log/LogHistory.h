#pragma once
// The newest log lines, kept whole in memory for saving on demand (the newest kMaxLines)
// and for ログ表示 (as many as [DATA] HISTORY asks, within a bound in bytes).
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
    // The lines kept by default, and the lines LOG save writes: the newest this many.
    static constexpr int kMaxLines = 200;
    // The most memory a longer history holds: its lines, their blocks' bytes and display
    // texts, as counted by Charge.
    static constexpr std::size_t kDefaultMaxBytes = std::size_t{256} << 20;
    static constexpr std::size_t kRenderedAtOnce = 4096;

    // Keeps the newest `lines` lines (at least kMaxLines) within `bytes`, dropping the
    // oldest now if there are more.
    void SetLimits(int lines, std::size_t bytes = kDefaultMaxBytes);
    std::size_t MaxBytes() const { return maxBytes_; }
    // What the kept lines are counted as holding.
    std::size_t Bytes() const { return bytes_; }
    // What a line is counted as holding: its own size, its text before the data, and its
    // block's bytes and display text (a block is counted again with each line that shares
    // it, so the count never falls short). A text not rendered yet is counted at its most,
    // five bytes a byte, so what a line holds never grows beyond its count. A longer history
    // renders the text of a block of up to kRenderedAtOnce bytes when the line comes (cheap,
    // and counted as it is); a larger block is counted at its most and rendered only when
    // read, which would cost the window's relaying path far more.
    static std::size_t Charge(const LogLine& line);

    // Appends the line and drops the oldest lines beyond the limits; the newest line stays
    // even when it alone is beyond the bytes. `filed`: the line went to the day file too.
    void Append(LogLine&& line, bool filed = false);
    void Clear() {
        lines_.clear();
        charges_.clear();
        filedBefore_.clear();
        bytes_ = 0;
    }

    int Count() const { return static_cast<int>(lines_.size()); }
    // Lines appended since the history began (Clear does not reset it): a view tells new
    // lines by it.
    std::uint64_t Appended() const { return appended_; }
    // Oldest first.
    const std::deque<LogLine>& Lines() const { return lines_; }
    // Of the lines appended before the `i`-th kept one (as Lines counts), how many went to
    // the day file: a view finds the day file's lines before the history by it. Filed()
    // counts all of them.
    std::uint64_t FiledBefore(std::size_t i) const { return filedBefore_[i]; }
    std::uint64_t Filed() const { return filed_; }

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
    std::deque<std::size_t> charges_;  // each line's Charge when it came
    std::deque<std::uint64_t> filedBefore_;
    std::uint64_t filed_ = 0;
    std::uint64_t appended_ = 0;
    int maxLines_ = kMaxLines;
    std::size_t maxBytes_ = kDefaultMaxBytes;
    std::size_t bytes_ = 0;
};

}  // namespace kavrel
