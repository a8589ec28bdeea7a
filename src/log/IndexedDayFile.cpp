#include "log/IndexedDayFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>

#include "log/DataBlock.h"
#include "log/DayFileReader.h"
#include "log/LineFields.h"
#include "platform/Cp932.h"
#include "platform/Uninterrupted.h"

namespace kavrel {
namespace {

// Bytes read at a time: large enough that a read and its threads cost little per byte (on two
// processors 4 MiB left the index at over twice `wc -l`'s time), small enough to stay in the
// cache while a chunk is looked at twice (its lines, then the text sought).
constexpr std::size_t kChunk = std::size_t{8} << 20;
// A chunk's lines this long or longer are checked in kParts parts at once.
constexpr std::size_t kParallelBytes = std::size_t{256} << 10;
constexpr std::size_t kParts = 4;

// Which lead and trail pairs code page 932 assigns, a bit each, looked up per pair.
class PairTable {
  public:
    PairTable() {
        for (unsigned lead = 0x81; lead <= 0xfc; ++lead) {
            for (unsigned trail = 0x40; trail <= 0xfc; ++trail) {
                if (IsDoubleByteCharacter(static_cast<unsigned char>(lead),
                                          static_cast<unsigned char>(trail))) {
                    const unsigned pair = lead << 8 | trail;
                    bits_[pair >> 6] |= std::uint64_t{1} << (pair & 63);
                }
            }
        }
    }
    bool Has(unsigned char lead, unsigned char trail) const {
        const unsigned pair = static_cast<unsigned>(lead) << 8 | trail;
        return (bits_[pair >> 6] >> (pair & 63) & 1) != 0;
    }

  private:
    std::array<std::uint64_t, 1024> bits_{};
};

const PairTable& Pairs() {
    static const PairTable table;
    return table;
}

bool Ascii8(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return (word & 0x8080808080808080u) == 0;
}

// How many bytes from `at` on (at most `n`) are ASCII, 16 at a time where it can.
std::size_t AsciiRun(const char* at, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    while (i + 16 <= n) {
        const int high =
            _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i)));
        if (high != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
        i += 16;
    }
#endif
    while (i + 8 <= n && Ascii8(at + i)) i += 8;
    while (i < n && static_cast<unsigned char>(at[i]) < 0x80) ++i;
    return i;
}

// The first place of `needle` (not empty) in `text`, or null: each 16 bytes where its first
// and last byte could be are compared at once, and only those places compared whole.
// Faster than memmem where a chunk is searched again after each line with a hit.
const char* Find(const char* text, std::size_t n, const std::string& needle) {
    const std::size_t m = needle.size();
    if (m > n) return nullptr;
    if (m == 1) return static_cast<const char*>(std::memchr(text, needle[0], n));
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[m - 1]);
    while (i + m - 1 + 16 <= n) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + m - 1));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(text + at + 1, needle.data() + 1, m - 2) == 0) return text + at;
            mask &= mask - 1;
        }
        i += 16;
    }
#endif
    const void* rest = ::memmem(text + i, n - i, needle.data(), m);
    return static_cast<const char*>(rest);
}

// The stamp's length as LineStampLength gives it, taken quickly for a line of the same
// minute as `previous` (the first 16 bytes of the last line whose stamp was read whole):
// only its seconds and fraction are left to look at.
std::size_t StampLength(std::string_view record, char (&previous)[16]) {
    if (record.size() >= 21 && std::memcmp(record.data(), previous, 16) == 0 && record[16] == ':') {
        const unsigned high = static_cast<unsigned char>(record[17]) - unsigned{'0'};
        const unsigned low = static_cast<unsigned char>(record[18]) - unsigned{'0'};
        if (high <= 6 && low <= 9 && high * 10 + low <= 60) {
            if (record[19] == ' ') return 20;
            if (record[19] == '.' && record.size() >= 25 && record[23] == ' ' &&
                static_cast<unsigned>(record[20] - '0') <= 9 &&
                static_cast<unsigned>(record[21] - '0') <= 9 &&
                static_cast<unsigned>(record[22] - '0') <= 9) {
                return 24;
            }
        }
    }
    const std::size_t length = LineStampLength(record);
    if (length != 0) std::memcpy(previous, record.data(), 16);
    return length;
}

// The forms a text or a run of bytes takes in a day file's line: as code page 932 text,
// and as the hex notation of a block shown so. Empty when no form is sure to be there
// (bytes beyond ASCII show differently beside other bytes): then every line is looked at.
std::vector<std::string> FormsInFile(const LogFilter& filter) {
    std::vector<std::string> forms;
    const bool text = !filter.text.empty();
    const std::string& sought = text ? filter.text : filter.bytes;
    if (sought.empty()) return forms;
    const auto* bytes = reinterpret_cast<const unsigned char*>(sought.data());
    const bool beyondAscii = std::any_of(
        sought.begin(), sought.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (!text && beyondAscii) return forms;
    // A text is itself in the head and in a block shown as text (unless a '<' of it is a
    // byte the log shows as a group, which the shown form below covers).
    if (text) forms.push_back(sought);
    const DataBlock shown(bytes, sought.size(), DisplayStyle::Cp932Text);
    if (!beyondAscii && std::find(forms.begin(), forms.end(), shown.DisplayText()) == forms.end()) {
        forms.emplace_back(shown.DisplayText());
    }
    const DataBlock hex(bytes, sought.size(), DisplayStyle::Hex);
    forms.emplace_back(hex.DisplayText());
    return forms;
}

// The lines of a part of a chunk, [from, to) (whole lines): where each ends (its '\n'),
// up to the first that is not a day file's line, and why that one is not.
struct LineCheck {
    std::size_t from = 0, to = 0;
    std::vector<std::uint32_t> ends;
    FileReadFault::Reason bad = FileReadFault::Reason::None;
    std::size_t badAt = 0;  // where the line that is not begins
};

void CheckLines(const char* begin, LineCheck& part) {
    part.ends.clear();
    part.bad = FileReadFault::Reason::None;
    std::size_t notCp932 = SIZE_MAX;
    if (std::size_t byte = 0;
        !IsCp932Text(std::string_view(begin + part.from, part.to - part.from), byte)) {
        notCp932 = part.from + byte;  // a line's end is no byte of a character
    }
    char minute[16] = {};  // see StampLength
    std::size_t at = part.from;
    while (at < part.to) {
        const char* end = static_cast<const char*>(std::memchr(begin + at, '\n', part.to - at));
        const std::size_t length = static_cast<std::size_t>(end - (begin + at));
        const std::string_view record(begin + at,
                                      length > 0 && end[-1] == '\r' ? length - 1 : length);
        if (record.size() > kMostLineBytes) {
            part.bad = FileReadFault::Reason::LongLine;
        } else if (StampLength(record, minute) == 0) {
            part.bad = FileReadFault::Reason::BadStamp;
        } else if (notCp932 <= at + length) {
            part.bad = FileReadFault::Reason::NotCp932;
        }
        if (part.bad != FileReadFault::Reason::None) {
            part.badAt = at;
            return;
        }
        part.ends.push_back(static_cast<std::uint32_t>(at + length));
        at += length + 1;
    }
}

// Runs `part` for 0 .. count - 1 (at most kParts), each but the first on a thread of its
// own; on this thread where the system has no thread to give.
template <typename Part>
void InParts(std::size_t count, const Part& part) {
    std::future<void> others[kParts];
    for (std::size_t k = 1; k < count; ++k) {
        try {
            others[k] = std::async(std::launch::async, [&part, k] { part(k); });
        } catch (const std::system_error&) {
            part(k);
        }
    }
    part(0);
    for (std::size_t k = 1; k < count; ++k) {
        if (others[k].valid()) others[k].get();
    }
}

}  // namespace

bool IsCp932Text(std::string_view bytes, std::size_t& bad) {
    const PairTable& pairs = Pairs();
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        i += AsciiRun(bytes.data() + i, n - i);
        if (i == n) break;
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80 || (byte >= 0xa1 && byte <= 0xdf)) {
            ++i;
        } else if (i + 1 < n && pairs.Has(byte, static_cast<unsigned char>(bytes[i + 1]))) {
            i += 2;
        } else {
            bad = i;
            return false;
        }
    }
    return true;
}

bool DayFileFilter::TakesStamp(const LineStamp& stamp) const {
    if ((from >= 0 && stamp.epochNanoseconds < from) || (to >= 0 && stamp.epochNanoseconds >= to)) {
        return false;
    }
    return (fromSecond < 0 || stamp.localSecond >= fromSecond) &&
           (toSecond < 0 || stamp.localSecond < toSecond);
}

FileReadFault IndexedDayFile::Open(const std::string& path) {
    fault_ = {};
    lines_ = 0;
    end_ = 0;
    starts_.clear();
    file_ =
        FileDescriptor(Uninterrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!file_.IsOpen()) {
        fault_.reason = FileReadFault::Reason::CannotOpen;
        fault_.error = errno;
        return fault_;
    }
    struct stat info;
    if (::fstat(file_.Get(), &info) != 0) {
        fault_.reason = FileReadFault::Reason::CannotRead;
        fault_.error = errno;
        return fault_;
    }
    fault_ = FaultOfFileKind(info, UINT64_MAX);
    size_ = static_cast<std::uint64_t>(info.st_size);
    // Read once from start to end: the kernel may read ahead and drop what was read.
    (void)::posix_fadvise(file_.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return fault_;
}

FileReadFault IndexedDayFile::Scan(const Region& region, const std::atomic<bool>* stop,
                                   const std::function<void(std::uint64_t)>& progress,
                                   bool appended) {
    if (!file_.IsOpen() || fault_.reason == FileReadFault::Reason::NotAFile ||
        fault_.reason == FileReadFault::Reason::CannotOpen) {
        return fault_;
    }
    if (appended) {
        // Only a file whose lines so far were whole goes on.
        if (fault_.reason != FileReadFault::Reason::None &&
            fault_.reason != FileReadFault::Reason::Grew &&
            fault_.reason != FileReadFault::Reason::CutLine) {
            return fault_;
        }
        struct stat info;
        if (::fstat(file_.Get(), &info) != 0) {
            fault_.reason = FileReadFault::Reason::CannotRead;
            fault_.where = lines_ + 1;
            fault_.error = errno;
            return fault_;
        }
        if (static_cast<std::uint64_t>(info.st_size) < end_) {
            fault_.reason = FileReadFault::Reason::Shrunk;
            fault_.where = lines_ + 1;
            return fault_;
        }
        size_ = static_cast<std::uint64_t>(info.st_size);
    } else {
        lines_ = 0;
        end_ = 0;
        starts_.clear();
    }
    fault_ = {};
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    std::vector<std::uint32_t> ends;  // of the chunk's whole lines, their '\n'
    ends.reserve(kChunk / 64);
    LineCheck parts[kParts];
    std::size_t have = 0;         // bytes in the buffer
    std::uint64_t offset = end_;  // of the buffer's first byte in the file
    std::uint64_t read = end_;    // bytes read from the file
    auto fail = [&](FileReadFault::Reason reason, std::uint64_t where, int error = 0) {
        fault_.reason = reason;
        fault_.where = where;
        fault_.error = error;
        return fault_;
    };
    while (true) {
        if (stop != nullptr && stop->load())
            return fail(FileReadFault::Reason::Stopped, lines_ + 1);
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunk - have, size_ - read));
        // A large read in parts at once: copying from the page cache is a good part of the
        // cost.
        struct Piece {
            std::size_t from = 0, length = 0;
            int error = 0;
            bool shrunk = false;
        } pieces[kParts];
        const std::size_t readers = want >= kParallelBytes ? kParts : 1;
        for (std::size_t k = 0; k < readers; ++k) {
            pieces[k].from = want / readers * k;
            pieces[k].length = k + 1 < readers ? want / readers : want - pieces[k].from;
        }
        auto readPiece = [&](Piece& piece) {
            std::size_t got = 0;
            while (got < piece.length) {
                const ssize_t n = Uninterrupted([&] {
                    return ::pread(file_.Get(), buffer.get() + have + piece.from + got,
                                   piece.length - got, static_cast<off_t>(read + piece.from + got));
                });
                if (n <= 0) {
                    piece.error = n < 0 ? errno : 0;
                    piece.shrunk = n == 0;
                    return;
                }
                got += static_cast<std::size_t>(n);
            }
        };
        InParts(readers, [&](std::size_t k) { readPiece(pieces[k]); });
        for (std::size_t k = 0; k < readers; ++k) {
            if (pieces[k].error != 0) {
                return fail(FileReadFault::Reason::CannotRead, lines_ + 1, pieces[k].error);
            }
            if (pieces[k].shrunk) return fail(FileReadFault::Reason::Shrunk, lines_ + 1);
        }
        const std::size_t got = want;
        have += got;
        read += got;
        const bool atEnd = read == size_;
        // The whole lines in the buffer, each checked (its length, its stamp, its code page),
        // in parts at once on threads of their own for a large chunk: the index is built at
        // nearly the speed the file is read.
        const char* const begin = buffer.get();
        const char* last =
            have == 0 ? nullptr : static_cast<const char*>(::memrchr(begin, '\n', have));
        const std::size_t whole = last == nullptr ? 0 : static_cast<std::size_t>(last - begin) + 1;
        const std::size_t count = whole >= kParallelBytes ? kParts : 1;
        std::size_t from = 0;
        for (std::size_t k = 0; k < count; ++k) {
            std::size_t to = whole;
            if (k + 1 < count && from < whole) {
                const void* cut = std::memchr(begin + std::max(from, whole / count * (k + 1)), '\n',
                                              whole - std::max(from, whole / count * (k + 1)));
                to = static_cast<const char*>(cut) - begin + 1;  // `last` at least
            }
            parts[k].from = from;
            parts[k].to = to;
            from = to;
        }
        InParts(count, [&](std::size_t k) { CheckLines(begin, parts[k]); });
        std::size_t at = 0;
        const std::uint64_t firstLine = lines_ + 1;
        ends.clear();
        FileReadFault::Reason bad = FileReadFault::Reason::None;
        for (std::size_t k = 0; k < count && bad == FileReadFault::Reason::None; ++k) {
            ends.insert(ends.end(), parts[k].ends.begin(), parts[k].ends.end());
            bad = parts[k].bad;
            at = bad != FileReadFault::Reason::None ? parts[k].badAt : parts[k].to;
        }
        // What is left without its end: a line still coming, unless it is already too long.
        if (bad == FileReadFault::Reason::None && have - at > kMostLineBytes + 1) {
            bad = FileReadFault::Reason::LongLine;
        }
        for (std::size_t i = 0; i < ends.size(); ++i) {
            if (lines_ % kIndexStep == 0)
                starts_.push_back(offset + (i == 0 ? 0 : ends[i - 1] + 1));
            ++lines_;
        }
        end_ = offset + at;
        if (at > 0 && region && !region(std::string_view(begin, at), firstLine, ends)) {
            return fault_;
        }
        if (bad != FileReadFault::Reason::None) return fail(bad, lines_ + 1);
        if (progress) progress(read);
        if (atEnd) {
            struct stat info;
            if (::fstat(file_.Get(), &info) != 0) {
                return fail(FileReadFault::Reason::CannotRead, lines_ + 1, errno);
            }
            const auto now = static_cast<std::uint64_t>(info.st_size);
            if (now < size_) return fail(FileReadFault::Reason::Shrunk, lines_ + 1);
            // A file being written ends where the writer is: its last line is still coming.
            if (now > size_ && !appended) return fail(FileReadFault::Reason::Grew, lines_ + 1);
            if (at < have && appended) {
                // Followed, a line not yet whole is read once its writer has ended it.
                if (have - at > kMostLineBytes + 2) {
                    return fail(FileReadFault::Reason::LongLine, lines_ + 1);
                }
                return fault_;
            }
            if (at < have) {
                // What is left without its end: a cut line, or no day file's line at all.
                LineStamp stamp;
                const bool stamped =
                    ReadLineStamp(std::string_view(begin + at, have - at), stamp) != 0;
                return fail(
                    stamped ? FileReadFault::Reason::CutLine : FileReadFault::Reason::BadStamp,
                    lines_ + 1);
            }
            return fault_;
        }
        std::memmove(buffer.get(), begin + at, have - at);
        offset += at;
        have -= at;
    }
}

FileReadFault IndexedDayFile::Index(const std::atomic<bool>* stop,
                                    const std::function<void(std::uint64_t)>& progress) {
    return Scan({}, stop, progress, false);
}

FileReadFault IndexedDayFile::IndexAppended(const std::atomic<bool>* stop) {
    return Scan({}, stop, {}, true);
}

FileReadFault IndexedDayFile::Filter(const DayFileFilter& filter, const Found& found,
                                     const std::atomic<bool>* stop, const Progress& progress) {
    std::uint64_t count = 0;
    return Search(filter, &found, count, stop, progress, false);
}

FileReadFault IndexedDayFile::FilterAppended(const DayFileFilter& filter, const Found& found,
                                             const std::atomic<bool>* stop) {
    std::uint64_t count = 0;
    return Search(filter, &found, count, stop, {}, true);
}

FileReadFault IndexedDayFile::Count(const DayFileFilter& filter, std::uint64_t& count,
                                    const std::atomic<bool>* stop, const Progress& progress) {
    count = 0;
    if (filter.lines.Empty() && filter.address.empty() && filter.from < 0 && filter.to < 0 &&
        filter.fromSecond < 0 && filter.toSecond < 0) {
        // Every line: the index counts them.
        const FileReadFault fault = Index(stop, progress);
        count = lines_;
        return fault;
    }
    return Search(filter, nullptr, count, stop, progress, false);
}

FileReadFault IndexedDayFile::Search(const DayFileFilter& filter, const Found* found,
                                     std::uint64_t& count, const std::atomic<bool>* stop,
                                     const Progress& progress, bool appended) {
    const std::vector<std::string> forms = FormsInFile(filter.lines);
    StampCache stamps;
    // A text alone, of single bytes and no ')', found after the stamp is in the line's head
    // or in its block's display text as the file has it (it cannot span the ')' between
    // them). The filter looks for a text with a '<' in the display text too: every such hit
    // is a match. A text without '<' (and no '>') it looks for in the block's bytes: a hit
    // outside every group the log writes ("<CR>", "<0d>", at most five bytes) is one.
    const std::string& text = filter.lines.text;
    const bool grouped = text.find('<') != std::string::npos;
    const bool plain =
        found == nullptr && !text.empty() && filter.lines.bytes.empty() &&
        filter.lines.channel == 0 && filter.lines.connection.empty() &&
        filter.lines.kinds == kEveryKind && filter.lines.field.key.empty() &&
        filter.address.empty() && filter.from < 0 && filter.to < 0 && filter.fromSecond < 0 &&
        filter.toSecond < 0 && std::none_of(text.begin(), text.end(), [&](char c) {
            return c == ')' || (c == '>' && !grouped) || static_cast<unsigned char>(c) >= 0x80;
        });
    auto plainlyThere = [&](std::string_view record, std::size_t hit) {
        if (!plain) return false;
        // The line's stamp was checked as it was read: it ends at its first blank after the
        // seconds.
        const std::size_t stampLength = record.find(' ', 19) + 1;
        if (hit < stampLength || hit + text.size() > record.size()) return false;
        if (grouped) return true;
        // The text holds no '<': only a group opened just before it, and not yet closed,
        // could hold it.
        const std::size_t from = std::max(stampLength, hit >= 4 ? hit - 4 : 0);
        const std::string_view before = record.substr(from, hit - from);
        const std::size_t open = before.rfind('<');
        return open == std::string_view::npos || before.find('>', open) != std::string_view::npos;
    };
    // What a line must be beyond holding one of the forms; its fields are read only then.
    auto take = [&](std::string_view record, std::uint64_t number, std::size_t hit) {
        if (hit != std::string_view::npos && plainlyThere(record, hit)) {
            ++count;
            return true;
        }
        LineStamp stamp;
        const std::size_t stampLength = ReadLineStamp(record, stamp, &stamps);
        if (!filter.TakesStamp(stamp)) return true;
        const LogLine line = DayFileLine(record.substr(stampLength), stamp);
        if (!filter.address.empty() && ReadLineFields(line.Head()).address != filter.address) {
            return true;
        }
        if (!filter.lines.Matches(line)) return true;
        ++count;
        return found == nullptr || (*found)(number, record, line);
    };
    auto record = [](std::string_view text, std::size_t start, std::size_t end) {
        std::size_t length = end - start;
        if (length > 0 && text[end - 1] == '\r') --length;
        return text.substr(start, length);
    };
    return Scan(
        [&](std::string_view text, std::uint64_t firstLine,
            const std::vector<std::uint32_t>& ends) {
            auto line = [&](std::size_t i, std::size_t hit) {
                const std::size_t start = i == 0 ? 0 : ends[i - 1] + 1;
                return take(record(text, start, ends[i]), firstLine + i,
                            hit == std::string_view::npos ? hit : hit - start);
            };
            if (forms.empty()) {
                for (std::size_t i = 0; i < ends.size(); ++i) {
                    if (!line(i, std::string_view::npos)) return false;
                }
                return true;
            }
            // Where each form is next found from `start` on.
            std::size_t line_ = 0;
            std::vector<std::size_t> next(forms.size(), 0);
            std::vector<bool> stale(forms.size(), true);
            std::size_t start = 0;
            while (start < text.size()) {
                std::size_t hit = std::string_view::npos;
                for (std::size_t i = 0; i < forms.size(); ++i) {
                    if (stale[i] || (next[i] != std::string_view::npos && next[i] < start)) {
                        const char* at = Find(text.data() + start, text.size() - start, forms[i]);
                        next[i] = at == nullptr ? std::string_view::npos : at - text.data();
                        stale[i] = false;
                    }
                    hit = std::min(hit, next[i]);
                }
                if (hit == std::string_view::npos) return true;
                // The hit's line: the first whose end is at or after it (hits come in order).
                while (ends[line_] < hit) ++line_;
                const std::size_t i = line_;
                // Only the text itself, the first form, can be plainly there.
                if (!line(i, hit == next[0] ? hit : std::string_view::npos)) return false;
                start = ends[i] + 1;
            }
            return true;
        },
        stop, progress, appended);
}

std::uint64_t IndexedDayFile::IndexedSoFar(std::size_t from,
                                           std::vector<std::uint64_t>& starts) const {
    if (from < starts_.size()) starts.insert(starts.end(), starts_.begin() + from, starts_.end());
    return lines_;
}

void IndexedDayFile::AddIndexed(std::uint64_t lines, const std::vector<std::uint64_t>& starts) {
    starts_.insert(starts_.end(), starts.begin(), starts.end());
    // Never a line whose offset it does not hold.
    lines_ = std::min(lines, starts_.size() * kIndexStep);
}

bool IndexedDayFile::Record(std::uint64_t number, std::string& out) const {
    if (number == 0 || number > lines_ || !file_.IsOpen()) return false;
    std::uint64_t at = starts_[(number - 1) / kIndexStep];
    std::uint64_t skip = (number - 1) % kIndexStep;
    std::string block;
    std::size_t want = 64 * 1024;
    // Reads from the indexed line on until the line sought is whole in what was read.
    while (true) {
        block.resize(want);
        const ssize_t n = Uninterrupted([&] {
            return ::pread(file_.Get(), block.data(), block.size(), static_cast<off_t>(at));
        });
        if (n <= 0) return false;
        block.resize(static_cast<std::size_t>(n));
        std::size_t start = 0;
        std::uint64_t left = skip;
        while (left > 0) {
            const std::size_t end = block.find('\n', start);
            if (end == std::string::npos) break;
            start = end + 1;
            --left;
        }
        const std::size_t end = left == 0 ? block.find('\n', start) : std::string::npos;
        if (end != std::string::npos) {
            std::size_t length = end - start;
            if (length > 0 && block[end - 1] == '\r') --length;
            out.assign(block, start, length);
            return true;
        }
        if (static_cast<std::size_t>(n) < want) return false;
        // Whole lines read so far need not be read again.
        at += start;
        skip = left;
        want = std::max(want, kMostLineBytes + 2);
    }
}

bool IndexedDayFile::Line(std::uint64_t number, LogLine& out) const {
    std::string record;
    if (!Record(number, record)) return false;
    LineStamp stamp;
    const std::size_t stampLength = ReadLineStamp(record, stamp);
    out = DayFileLine(std::string_view(record).substr(stampLength), stamp);
    return true;
}

FileReadFault FilterDayFileLines(IndexedDayFile& file, const LogFilter& filter,
                                 const std::atomic<bool>* stop,
                                 const std::function<void(std::uint64_t)>& take, bool appended) {
    auto search = [&](const DayFileFilter& day, const IndexedDayFile::Found& found) {
        return appended ? file.FilterAppended(day, found, stop) : file.Filter(day, found, stop);
    };
    DayFileFilter day;
    if (filter.field.key.empty()) {
        day.lines = filter;
        return search(day, [&](std::uint64_t number, std::string_view, const LogLine&) {
            take(number);
            return true;
        });
    }
    day.lines.text = "\x89\xf0\x90\xcd";  // 解析
    day.lines.kinds = kKindDecoded;
    day.lines.field = filter.field;
    return search(day, [&](std::uint64_t number, std::string_view, const LogLine& line) {
        LogLine before{std::string()};
        if (number > 1 && file.Line(number - 1, before)) {
            const std::string_view summary = SummaryFor(before, line);
            if (!summary.empty() && filter.Matches(before, summary)) take(number - 1);
        }
        if (filter.Matches(line)) take(number);
        return true;
    });
}

}  // namespace kavrel
