#pragma once
// Writing files whole: every byte of a write, or a file replaced so that readers see the
// old content or the new, never a part. Errors are errno values; any thread.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kavrel {

// Writes all of parts[0..count), resuming after short writes (the array is consumed).
// Returns 0, or the errno of the write that failed (EIO when a write makes no progress).
// `*written` (when given) receives the bytes written, also when a write failed.
int WriteAll(int fd, iovec* parts, std::size_t count, std::size_t* written = nullptr);
int WriteAll(int fd, std::string_view bytes);

// Replaces `path` by `content` with permissions `mode`: a temporary file in the same
// folder, flushed to disk, renamed over it. Returns 0 or the errno of the failing step;
// on failure the old file is untouched and the temporary file is gone.
int ReplaceByRename(const std::string& path, std::string_view content, mode_t mode);

}  // namespace kavrel
