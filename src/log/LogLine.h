#pragma once
// A line of the traffic log as the history keeps it: its whole text, or for a Received or
// Sent line the text up to the data and the block whose display text ends the line, left
// unrendered until someone reads the line whole.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "log/DataBlock.h"
#include "log/LineTime.h"

namespace kavrel {

// The bytes of a line that the window's list shows, and kavreld's output after a cut at a
// whole character.
constexpr std::size_t kListItemBytes = 256;

// What the list shows of the line `head` followed by the display text of `data` (null for
// none): its first `limit` bytes, rendering only as much of the block as they show, and
// ending at a zero byte as a C string does.
std::string ListItem(std::string_view head, const DataBlock* data, std::size_t limit);

// When a line was logged, as the history keeps it: nanoseconds since the epoch and the
// local second of the day, enough to show "hh:mm:ss.mmm" without asking the time zone again.
struct LineStamp {
    std::int64_t epochNanoseconds = -1;  // -1: unknown
    std::int32_t localSecond = 0;        // seconds since local midnight

    static LineStamp Of(const LineTime& at);
    bool Known() const { return epochNanoseconds >= 0; }
    // "hh:mm:ss.mmm" with `fractionDigits` 3, ".uuuuuu" with 6, none with 0; empty when
    // unknown.
    std::string Text(int fractionDigits) const;
};

// The connection timing of a Received line, in nanoseconds; -1 for none.
struct LineTiming {
    std::int64_t sinceReceived = -1;
    std::int64_t reply = -1;
};

class LogLine {
  public:
    explicit LogLine(std::string text, LineStamp stamp = {})
        : head_(std::move(text)), stamp_(stamp) {}
    LogLine(std::string head, std::shared_ptr<const DataBlock> data, LineStamp stamp = {},
            LineTiming timing = {})
        : head_(std::move(head)), data_(std::move(data)), stamp_(stamp), timing_(timing) {}

    const LineStamp& Stamp() const { return stamp_; }
    const LineTiming& Timing() const { return timing_; }
    // The block of a data line; null for a plain line.
    const DataBlock* Data() const { return data_.get(); }

    // The whole text of a plain line; the text before the data of a data line.
    std::string_view Head() const { return head_; }
    // What follows the head: the block's display text (rendered now if it was not), or
    // nothing for a plain line.
    std::string_view DataText() const { return data_ ? data_->DisplayText() : std::string_view(); }

    std::string Text() const;
    // See ListItem.
    std::string Item(std::size_t limit) const { return ListItem(head_, data_.get(), limit); }

  private:
    std::string head_;
    std::shared_ptr<const DataBlock> data_;
    LineStamp stamp_;
    LineTiming timing_;
};

}  // namespace kavrel
