#include "log/LogLine.h"

namespace kavrel {

std::string LogLine::Text() const {
    std::string text = head_;
    text.append(DataText());
    return text;
}

std::string LogLine::Prefix(std::size_t limit) const {
    if (head_.size() >= limit || !data_) {
        return head_.substr(0, limit);
    }
    return head_ + data_->DisplayPrefix(limit - head_.size());
}

}  // namespace kavrel
