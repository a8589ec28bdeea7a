#include "platform/HeapTuning.h"

#include <malloc.h>

namespace kavrel {
namespace {
// Above the largest log line (five display bytes for each of 102400 bytes, plus its head).
constexpr int kLargestHeapBlock = 32 * 1024 * 1024;
// Freed memory at the top of the heap is kept up to this much for the next lines.
constexpr int kKeptFreeMemory = 64 * 1024 * 1024;
}  // namespace

void KeepLargeBlocksInHeap() {
    // A refusal only leaves the allocator as it was: nothing to report.
    mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
    mallopt(M_TRIM_THRESHOLD, kKeptFreeMemory);
}

}  // namespace kavrel
