#pragma once
// A connection's reply times: the last one, and a histogram of all of them since it opened
// from which the median and the 99th percentile are read, for the status table and the
// control interface. Its size is fixed (no time is kept one by one): buckets of a
// sixteenth of a power of two of microseconds, exact below 16 µs, so that a percentile is
// within 3 % of the time it stands for (and never beyond the shortest or longest seen).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kavrel {

class ReplyTimes {
  public:
    using Duration = std::chrono::nanoseconds;
    static constexpr int kSteps = 16;    // buckets per power of two
    static constexpr int kOctaves = 24;  // 16 µs to 2^28 µs (about 4.5 minutes); beyond: the last
    static constexpr std::size_t kBuckets = kSteps + kOctaves * kSteps;

    void Add(Duration reply);
    bool Any() const { return count_ != 0; }
    std::uint64_t Count() const { return count_; }
    // Meaningful only when Any().
    Duration Last() const { return last_; }
    Duration Median() const { return Percentile(0.5); }
    // The time below which `fraction` of the replies came (the nearest rank).
    Duration Percentile(double fraction) const;

  private:
    static std::size_t BucketOf(std::int64_t micros);
    // The middle of a bucket, in nanoseconds.
    static std::int64_t MiddleOf(std::size_t bucket);

    std::array<std::uint32_t, kBuckets> buckets_{};
    std::uint64_t count_ = 0;
    Duration last_{};
    Duration shortest_{};
    Duration longest_{};
};

// A channel's reply times for the metrics: a count per fixed bound (seconds), as Prometheus
// histograms have them, and their sum.
struct ReplyHistogram {
    static constexpr std::array<double, 14> kBounds = {
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    void Add(ReplyTimes::Duration reply);

    std::array<std::uint64_t, kBounds.size()> within{};  // at most each bound, not summed up
    std::uint64_t count = 0;
    double seconds = 0;
};

}  // namespace kavrel
