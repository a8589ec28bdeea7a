#include "relay/ReplyTimes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace kavrel {

std::size_t ReplyTimes::BucketOf(std::int64_t micros) {
    if (micros < kSteps) return static_cast<std::size_t>(std::max<std::int64_t>(micros, 0));
    const auto value = static_cast<std::uint64_t>(micros);
    const int octave = std::bit_width(value) - 1 - 4;  // 0 for 16..31 µs
    if (octave >= kOctaves) return kBuckets - 1;
    const auto step = static_cast<std::size_t>((value >> octave) & (kSteps - 1));
    return kSteps + static_cast<std::size_t>(octave) * kSteps + step;
}

std::int64_t ReplyTimes::MiddleOf(std::size_t bucket) {
    if (bucket < kSteps) return static_cast<std::int64_t>(bucket) * 1000 + 500;
    const std::size_t octave = (bucket - kSteps) / kSteps;
    const std::size_t step = (bucket - kSteps) % kSteps;
    const std::int64_t width = std::int64_t{1} << octave;  // µs
    const std::int64_t low = (std::int64_t{kSteps} + static_cast<std::int64_t>(step)) * width;
    return low * 1000 + width * 500;
}

void ReplyTimes::Add(Duration reply) {
    reply = std::max(reply, Duration::zero());
    last_ = reply;
    if (count_ == 0) {
        shortest_ = longest_ = reply;
    } else {
        shortest_ = std::min(shortest_, reply);
        longest_ = std::max(longest_, reply);
    }
    std::uint32_t& bucket = buckets_[BucketOf(reply.count() / 1000)];
    if (bucket != std::numeric_limits<std::uint32_t>::max()) ++bucket;
    ++count_;
}

ReplyTimes::Duration ReplyTimes::Percentile(double fraction) const {
    if (count_ == 0) return Duration::zero();
    std::uint64_t total = 0;
    for (const std::uint32_t n : buckets_) total += n;
    const auto rank = std::clamp<std::uint64_t>(
        static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total))), 1, total);
    // The ends are known exactly.
    if (rank == 1) return shortest_;
    if (rank == total) return longest_;
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
        seen += buckets_[bucket];
        if (seen >= rank) {
            return std::clamp(Duration(MiddleOf(bucket)), shortest_, longest_);
        }
    }
    return longest_;
}

void ReplyHistogram::Add(ReplyTimes::Duration reply) {
    const double time = std::chrono::duration<double>(reply).count();
    const auto bound = std::lower_bound(kBounds.begin(), kBounds.end(), time);
    if (bound != kBounds.end()) ++within[static_cast<std::size_t>(bound - kBounds.begin())];
    ++count;
    seconds += time;
}

}  // namespace kavrel
