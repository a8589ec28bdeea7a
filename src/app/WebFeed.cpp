#include "app/WebFeed.h"

#include <nlohmann/json.hpp>

#include "log/LineRecord.h"
#include "log/LogLine.h"

namespace kavrel {

void WebFeed::Logged(const LineTime* at, std::string_view head, const DataBlock* data) {
    const LineRecord record = MakeLineRecord(at, head, nullptr, {}, table_);
    // What the window's list shows: the first 256 bytes, ending at a zero byte.
    std::string shown;
    table_.Append(shown, ListItem(head, data, kListItemBytes));
    nlohmann::json object{{"event", record.event}, {"text", shown}};
    // "hh:mm:ss.mmm", as the list's time column shows it.
    object["time"] = at != nullptr ? IsoTime(*at).substr(11, 12) : "";
    const bool change = record.event == "connected" || record.event == "disconnected";
    std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        lines_.push_back(std::move(line));
        if (lines_.size() > kKept) {
            lines_.pop_front();
            ++first_;
        }
        changes_ += change ? 1 : 0;
    }
    arrived_.notify_all();
}

WebFeed::Taken WebFeed::Take(std::uint64_t from, std::uint64_t& changedSince,
                             std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> hold(mutex_);
    const auto ready = [&] {
        return stopped_ || first_ + lines_.size() > from || changes_ != changedSince;
    };
    arrived_.wait_for(hold, wait, ready);
    Taken taken;
    taken.stopped = stopped_;
    taken.changed = changes_ != changedSince;
    changedSince = changes_;
    const std::uint64_t start = from < first_ ? first_ : from;
    for (std::uint64_t n = start; n < first_ + lines_.size(); ++n) {
        taken.lines.push_back(lines_[static_cast<std::size_t>(n - first_)]);
    }
    taken.next = first_ + lines_.size();
    return taken;
}

void WebFeed::Stop() {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        stopped_ = true;
    }
    arrived_.notify_all();
}

}  // namespace kavrel
