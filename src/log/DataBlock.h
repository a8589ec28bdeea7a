#pragma once
// One relayed block as the log shows it: its bytes and the display option it was received
// with. Its Received line and every Sent line share it, and its display text is rendered
// only when a line is read whole (the day file, the service's output, LOG save): most
// blocks leave the history unread, and rendering is most of what logging a block costs.
//
// Immutable once made, apart from the kept rendering. Thread: the one that made it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "log/DisplayEncoding.h"

namespace kavrel {

class DataBlock {
  public:
    DataBlock(const unsigned char* bytes, std::size_t length, bool hexDisplay);
    // Takes `bytes` (the first `length` of them are the block) without copying them.
    DataBlock(std::unique_ptr<unsigned char[]> bytes, std::size_t length, bool hexDisplay);
    DataBlock(const unsigned char* bytes, std::size_t length, DisplayStyle style);
    DataBlock(std::unique_ptr<unsigned char[]> bytes, std::size_t length, DisplayStyle style);

    const unsigned char* Bytes() const { return bytes_.get(); }
    std::size_t Length() const { return length_; }
    bool HexDisplay() const { return style_ == DisplayStyle::Hex; }
    DisplayStyle Style() const { return style_; }
    // Whether the display text has been rendered (and is kept with the block).
    bool Rendered() const { return text_ != nullptr; }

    // The whole display text; rendered on the first call and kept for the block's other
    // lines.
    std::string_view DisplayText() const;

    // The display text's first `limit` bytes (fewer when the text is shorter), rendering
    // only the bytes they come from.
    std::string DisplayPrefix(std::size_t limit) const;

  private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t length_;
    DisplayStyle style_;
    struct FreeText {
        void operator()(char* text) const;
    };
    mutable std::unique_ptr<char, FreeText> text_;  // null until rendered
    mutable std::size_t textLength_ = 0;
};

}  // namespace kavrel
