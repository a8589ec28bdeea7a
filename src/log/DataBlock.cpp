#include "log/DataBlock.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "log/DisplayEncoding.h"

namespace kavrel {

void DataBlock::FreeText::operator()(char* text) const {
    std::free(text);
}

DataBlock::DataBlock(const unsigned char* bytes, std::size_t length, bool hexDisplay)
    : DataBlock(bytes, length, DisplayStyleOf(hexDisplay, false)) {}

DataBlock::DataBlock(std::unique_ptr<unsigned char[]> bytes, std::size_t length, bool hexDisplay)
    : DataBlock(std::move(bytes), length, DisplayStyleOf(hexDisplay, false)) {}

DataBlock::DataBlock(const unsigned char* bytes, std::size_t length, DisplayStyle style)
    : bytes_(std::make_unique_for_overwrite<unsigned char[]>(length)),
      length_(length),
      style_(style) {
    std::copy_n(bytes, length, bytes_.get());
}

DataBlock::DataBlock(std::unique_ptr<unsigned char[]> bytes, std::size_t length, DisplayStyle style)
    : bytes_(std::move(bytes)), length_(length), style_(style) {}

std::string_view DataBlock::DisplayText() const {
    if (!text_) {
        const int length = static_cast<int>(length_);
        char* text = static_cast<char*>(std::malloc(DisplayCapacity(length)));
        if (text == nullptr) {
            throw std::bad_alloc();
        }
        textLength_ = EncodeForDisplayLength(text, bytes_.get(), length, style_);
        // The room reserved is the worst case; text display of binary data takes about half
        // of it, and the history may keep the text as long as the block: give the rest back.
        char* fitted = static_cast<char*>(std::realloc(text, textLength_ + 1));
        text_.reset(fitted != nullptr ? fitted : text);
    }
    return std::string_view(text_.get(), textLength_);
}

std::string DataBlock::DisplayPrefix(std::size_t limit) const {
    if (text_) {
        return std::string(DisplayText().substr(0, limit));
    }
    // Only the bytes the prefix comes from are rendered.
    const int used = static_cast<int>(std::min(length_, BytesForDisplayPrefix(limit, style_)));
    std::string text(DisplayCapacity(used), '\0');
    text.resize(std::min(EncodeForDisplayLength(text.data(), bytes_.get(), used, style_), limit));
    return text;
}

}  // namespace kavrel
