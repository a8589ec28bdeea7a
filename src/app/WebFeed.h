#pragma once
// What the web view ([SERVICE] WEB=1) pushes to its pages: the log's recent lines, each as
// the window's list shows it, kept in a ring for the server's threads to read. The relay's
// thread adds them (a LineListener of the log) and never waits beyond a short lock; a
// page's stream waits here for the next line, a change of the connections, or its beat.
// Thread: Logged on the relay's; the rest on any.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "log/Cp932Utf8Table.h"
#include "log/ServiceLog.h"

namespace kavrel {

class WebFeed final : public LineListener {
  public:
    // Lines a page that opens now is given from before.
    static constexpr std::size_t kKept = 1000;

    void Logged(const LineTime* at, std::string_view head, const DataBlock* data) override;

    struct Taken {
        std::vector<std::string> lines;  // JSON objects, oldest first
        std::uint64_t next = 0;          // the number of the line after them
        bool changed = false;            // a connection came or went meanwhile
        bool stopped = false;
    };
    // The lines from number `from` on (the oldest kept when they are gone), waiting up to
    // `wait` for one when there is none; `changedSince`: the caller's count of changes.
    Taken Take(std::uint64_t from, std::uint64_t& changedSince, std::chrono::milliseconds wait);
    // Ends every wait, now and later.
    void Stop();

  private:
    Cp932Utf8Table table_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> lines_;
    std::uint64_t first_ = 0;    // the number of lines_.front()
    std::uint64_t changes_ = 0;  // connected and disconnected lines so far
    bool stopped_ = false;
};

}  // namespace kavrel
