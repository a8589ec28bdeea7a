/*
 * Keeps an ascending list of line numbers as runs. The newest run stays open in plain members,
 * where Add lengthens it; a line that does not continue it makes Close encode it into the last
 * chunk. At and CountUpTo try the open run first, then find a chunk by binary search and decode
 * its runs from the start, rebuilding each position from the one before.
 */
#include "log/LineNumbers.h"

#include <algorithm>

namespace kavrel {
namespace {

// Writes seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02, and anything below 128 takes one byte.
void PutNumber(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
    while (value >= 0x80) {
        bytes.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
}

// Reads what PutNumber wrote and leaves `at` on the next number. It checks no end, so callers must
// stop by the chunk's run count.
std::uint64_t TakeNumber(const std::uint8_t*& at) {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const std::uint8_t byte = *at++;
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return value;
    }
}

// A run read from a chunk: its first line and its length.
struct Run {
    std::uint64_t first;
    std::uint64_t length;
};

Run TakeRun(const std::uint8_t*& at, std::uint64_t before) {
    const std::uint64_t head = TakeNumber(at);
    const std::uint64_t length = (head & 1) != 0 ? TakeNumber(at) + 2 : 1;
    return {before + (head >> 1), length};
}

}  // namespace

void LineNumbers::Add(std::uint64_t line) {
    // Keeps the list strictly ascending, which the gaps and both binary searches rely on.
    if (line == 0 || line <= Last()) return;
    ++size_;
    if (runLength_ != 0 && line == runFirst_ + runLength_) {
        ++runLength_;
        return;
    }
    // Close and Last both read the old run, so they must come before its members are overwritten.
    if (runLength_ != 0) Close();
    runBefore_ = Last();
    runFirst_ = line;
    runLength_ = 1;
    // The size already counts this line, hence the minus one.
    runPlace_ = size_ - 1;
}

void LineNumbers::Close() {
    if (chunks_.empty() || chunks_.back().runs == kRunsInChunk) {
        // A full chunk keeps only what it holds.
        if (!chunks_.empty()) chunks_.back().bytes.shrink_to_fit();
        Chunk chunk;
        // The place and preceding line of the chunk's first run let the chunk be decoded without
        // the ones before it.
        chunk.place = runPlace_;
        chunk.before = runBefore_;
        chunks_.push_back(std::move(chunk));
    }
    Chunk& chunk = chunks_.back();
    const std::uint64_t gap = runFirst_ - runBefore_;
    PutNumber(chunk.bytes, gap << 1 | (runLength_ > 1 ? 1 : 0));
    if (runLength_ > 1) PutNumber(chunk.bytes, runLength_ - 2);
    ++chunk.runs;
}

void LineNumbers::Clear() {
    *this = LineNumbers();
}

std::uint64_t LineNumbers::At(std::uint64_t at) const {
    if (at >= size_) return 0;
    // Lines of the open run are consecutive, so its places need no decoding.
    if (at >= runPlace_) return runFirst_ + (at - runPlace_);
    // The last chunk that begins at or before the place.
    const auto chunk =
        std::prev(std::upper_bound(chunks_.begin(), chunks_.end(), at,
                                   [](std::uint64_t p, const Chunk& c) { return p < c.place; }));
    const std::uint8_t* bytes = chunk->bytes.data();
    std::uint64_t place = chunk->place;
    std::uint64_t before = chunk->before;
    for (std::uint32_t i = 0; i < chunk->runs; ++i) {
        const Run run = TakeRun(bytes, before);
        if (at < place + run.length) return run.first + (at - place);
        place += run.length;
        // The next gap counts from this run's last line, not its first.
        before = run.first + run.length - 1;
    }
    return 0;  // not reached: the places of a chunk's runs go on into the next's
}

std::uint64_t LineNumbers::CountUpTo(std::uint64_t line) const {
    if (size_ == 0) return 0;
    if (line >= runFirst_) return runPlace_ + std::min(runLength_, line - runFirst_ + 1);
    // The last chunk whose first line is at or before `line`.
    const auto after =
        std::upper_bound(chunks_.begin(), chunks_.end(), line,
                         [](std::uint64_t l, const Chunk& c) { return l <= c.before; });
    if (after == chunks_.begin()) return 0;
    const auto chunk = std::prev(after);
    const std::uint8_t* bytes = chunk->bytes.data();
    std::uint64_t place = chunk->place;
    std::uint64_t before = chunk->before;
    for (std::uint32_t i = 0; i < chunk->runs; ++i) {
        const Run run = TakeRun(bytes, before);
        // The line falls in the gap before this run, so only the earlier runs count.
        if (line < run.first) return place;
        if (line < run.first + run.length) return place + (line - run.first + 1);
        place += run.length;
        before = run.first + run.length - 1;
    }
    return place;  // past the chunk's runs, before the next chunk's (or the open run)
}

std::size_t LineNumbers::Bytes() const {
    std::size_t bytes = chunks_.capacity() * sizeof(Chunk);
    for (const Chunk& chunk : chunks_) bytes += chunk.bytes.capacity();
    return bytes;
}

}  // namespace kavrel
