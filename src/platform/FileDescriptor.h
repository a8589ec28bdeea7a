#pragma once
// An open file descriptor that is closed on every way out of the scope that owns it.
// Move-only; not thread-safe.

#include <unistd.h>

#include <utility>

namespace kavrel {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool IsOpen() const { return fd_ >= 0; }
    int Get() const { return fd_; }

    // Gives the descriptor up to a new owner, without closing it.
    int Release() { return std::exchange(fd_, -1); }

    // Closes now and returns close's result (0, or -1 with errno set). The descriptor is
    // released either way: close is never retried on Linux.
    int Close() {
        const int fd = std::exchange(fd_, -1);
        return fd >= 0 ? ::close(fd) : 0;
    }

  private:
    int fd_;
};

}  // namespace kavrel
