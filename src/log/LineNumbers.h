#pragma once
// The numbers of the lines a filter found, in order, kept small whatever their count: each
// run of consecutive lines is held as its distance from the last line before it and its
// length, a byte or two each, in chunks of a thousand runs read from their starts. A
// filter that takes every other line of a 1 GB day file (five million lines) holds about
// 5 MB, one that takes runs of lines a few bytes a run; the list never doubles the whole
// of itself when it grows. A line is read back by its place in the list, and the places of
// the lines up to a number are counted, in time logarithmic in the chunks.
//
// One thread at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavrel {

class LineNumbers {
  public:
    // Adds `line` (from 1) after the others; a line not above the last one is left out.
    void Add(std::uint64_t line);
    void Clear();

    std::uint64_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    // The last line added (0: none).
    std::uint64_t Last() const { return runLength_ == 0 ? 0 : runFirst_ + runLength_ - 1; }
    // The line at place `at` (from 0); 0 past the end.
    std::uint64_t At(std::uint64_t at) const;
    // How many of the lines are `line` or before it.
    std::uint64_t CountUpTo(std::uint64_t line) const;
    // The bytes the list holds, near enough.
    std::size_t Bytes() const;

  private:
    static constexpr std::uint32_t kRunsInChunk = 1024;
    struct Chunk {
        std::uint64_t place = 0;   // of its first line in the list
        std::uint64_t before = 0;  // the line before its first run's first (0: none)
        std::uint32_t runs = 0;
        std::vector<std::uint8_t> bytes;  // (gap << 1 | longer), then length - 2 if longer
    };
    // Ends the open run into the last chunk.
    void Close();

    std::vector<Chunk> chunks_;
    // The last run, still growing, and where it begins in the list; the line before it.
    std::uint64_t runFirst_ = 0;
    std::uint64_t runLength_ = 0;
    std::uint64_t runPlace_ = 0;
    std::uint64_t runBefore_ = 0;
    std::uint64_t size_ = 0;
};

}  // namespace kavrel
