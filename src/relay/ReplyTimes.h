#pragma once
// A connection's recent reply times (from a block sent to its peer to the peer's next
// block): the last one and the median of the last kKept, for the status table.

#include <array>
#include <chrono>
#include <cstddef>

namespace kavrel {

class ReplyTimes {
  public:
    static constexpr std::size_t kKept = 31;
    using Duration = std::chrono::nanoseconds;

    void Add(Duration reply);
    bool Any() const { return count_ != 0; }
    // Meaningful only when Any().
    Duration Last() const { return last_; }
    Duration Median() const;

  private:
    std::array<Duration, kKept> kept_{};
    std::size_t count_ = 0;  // up to kKept
    std::size_t next_ = 0;   // where the next one goes
    Duration last_{};
};

}  // namespace kavrel
