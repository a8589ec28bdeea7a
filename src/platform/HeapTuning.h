#pragma once
// Tunes the C library's allocator for the relay's log lines. A full block's lines are
// hundreds of kilobytes, made and dropped for every block; by default each one would be
// mapped fresh from the kernel, zeroed page by page and unmapped again. Call once at the
// start of a program, before its other threads start.

namespace kavrel {

void KeepLargeBlocksInHeap();

}  // namespace kavrel
