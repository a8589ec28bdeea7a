#include "log/LogHistory.h"

#include <algorithm>
#include <utility>

namespace kavrel {
namespace {

// What the allocator adds to each allocation, about: the count stays an upper bound.
constexpr std::size_t kAllocation = 16;

}  // namespace

void LogHistory::SetLimits(int lines, std::size_t bytes) {
    maxLines_ = std::max(lines, kMaxLines);
    maxBytes_ = bytes;
    DropBeyondLimit();
}

std::size_t LogHistory::Charge(const LogLine& line) {
    std::size_t charge = sizeof(LogLine) + sizeof(std::size_t) + line.Head().size() + kAllocation;
    if (const DataBlock* data = line.Data()) {
        charge += sizeof(DataBlock) + data->Length() + 3 * kAllocation;
        // At most five bytes of text a byte (a group such as "<NUL>").
        charge += (data->Rendered() ? data->DisplayText().size() : data->Length() * 5) + 1;
    }
    return charge;
}

void LogHistory::Append(LogLine&& line, bool filed) {
    // The default history stays as it always was: texts rendered only when read.
    if (maxLines_ > kMaxLines && line.Data() != nullptr &&
        line.Data()->Length() <= kRenderedAtOnce) {
        line.DataText();
    }
    const std::size_t charge = Charge(line);
    bytes_ += charge;
    charges_.push_back(charge);
    filedBefore_.push_back(filed_);
    if (filed) ++filed_;
    lines_.push_back(std::move(line));
    ++appended_;
    DropBeyondLimit();
}

void LogHistory::DropBeyondLimit() {
    while (lines_.size() > 1 &&
           (lines_.size() > static_cast<std::size_t>(maxLines_) || bytes_ > maxBytes_)) {
        // As counted when it came: a default history's text may have been rendered since.
        bytes_ -= charges_.front();
        charges_.pop_front();
        filedBefore_.pop_front();
        lines_.pop_front();
    }
}

}  // namespace kavrel
