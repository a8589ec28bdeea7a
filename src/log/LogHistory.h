#pragma once
// The newest log lines, kept whole in memory for saving on demand.
// Owned by the log store; used on the window's thread only.

#include <cstddef>
#include <deque>
#include <string>

namespace kavrel {

class LogHistory {
  public:
    static constexpr int kMaxLines = 200;

    // Appends a copy of the line and drops the oldest line beyond kMaxLines.
    void Append(const char* text, std::size_t length);
    // Takes the line over without copying it.
    void Append(std::string&& line);
    void Clear() { lines_.clear(); }

    int Count() const { return static_cast<int>(lines_.size()); }
    // Oldest first.
    auto begin() const { return lines_.begin(); }
    auto end() const { return lines_.end(); }
    const std::string& Newest() const { return lines_.back(); }

  private:
    void DropBeyondLimit();

    std::deque<std::string> lines_;
};

}  // namespace kavrel
