// The indexed day-file reader: lines found by number in files of any length, read as far as
// they are whole, and filters that agree with the live history's over the whole file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "log/DayFileReader.h"
#include "log/IndexedDayFile.h"
#include "log/LogHistory.h"

namespace kavrel {
using test::TempFolder;
namespace {

// Replaces whatever the path held, which lets a test put a file back to a known state after an
// earlier case has changed it. The bytes are flushed when the stream closes on return.
void Write(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
}

// Adds to the end of the file in place, so a reader that already has it open sees it grow, as it
// would under a running writer.
void Append(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::app);
    file << bytes;
}

// Line `i` of a generated file: data lines of both channels and directions, with lengths
// that vary so that lines cross the reader's chunks anywhere.
std::string GeneratedLine(int i) {
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "2024/01/31 %02d:%02d:%02d.%03d ", i / 3600 % 24,
                  i / 60 % 60, i % 60, i % 1000);
    std::string line = stamp;
    line +=
        i % 2 == 0 ? "->\x8e\xf3 1=127.0.0.1      (50000)" : "\x91\x97-> 2=10.0.0.2       (4001 )";
    // The number makes each line differ from its neighbours, so a lookup that is off by one shows.
    // The filler runs from 0 to 96 bytes and then starts again.
    line += "line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 97), 'x');
    // These are the names of the controls written out as text, part of the line. The real CR LF
    // that ends the record is added by the callers.
    return line + "<CR><LF>";
}

std::string Generated(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += GeneratedLine(i) + "\r\n";
    return text;
}

// One whole line of 60 bytes with its CR LF. Tests that build files of nothing but this line find
// the line count by dividing the file's size by its size.
const std::string kGood = "2024/01/31 12:00:00.123 ->\x8e\xf3 1=127.0.0.1      (50000)A<CR>\r\n";

TEST(IndexedDayFileTest, FindsEveryLineByItsNumberAcrossChunks) {
    TempFolder folder;
    const std::string path = folder.File("20240131.log");
    // Over two of the reader's chunks, with a line of exactly the longest length taken
    // among them.
    std::string text = Generated(80000);
    const std::string head = "2024/01/31 12:00:00 ->\x8e\xf3 1=127.0.0.1      (50000)";
    // The limit counts the stamp and the head but not the CR LF, so the filler is what the head
    // leaves of it. One byte more would make the line too long to take.
    const std::string longest = head + std::string(kMostLineBytes - head.size(), 'y');
    ASSERT_EQ(longest.size(), kMostLineBytes);
    text += longest + "\r\n" + Generated(80000);
    Write(path, text);
    IndexedDayFile file;
    ASSERT_TRUE(file.Open(path).Ok());
    std::vector<std::uint64_t> progress;
    // The callback is given the bytes read so far, so its last value has to be the file's size.
    // More than two reports show that the file was read in several pieces.
    const FileReadFault fault =
        file.Index(nullptr, [&](std::uint64_t read) { progress.push_back(read); });
    ASSERT_TRUE(fault.Ok()) << FileReadFaultText(path, fault);
    EXPECT_EQ(file.Lines(), 160001u);
    ASSERT_FALSE(progress.empty());
    EXPECT_GT(progress.size(), 2u);
    EXPECT_EQ(progress.back(), text.size());
    std::string record;
    // The first and last lines, the lines on each side of 64 and 128, and those next to the
    // longest line: places where an error of one in the lookup would show.
    for (std::uint64_t number : {1u, 2u, 63u, 64u, 65u, 128u, 129u, 80000u, 80002u, 160001u}) {
        ASSERT_TRUE(file.Record(number, record)) << number;
        const std::string expected =
            number <= 80000
                ? GeneratedLine(static_cast<int>(number - 1))
                : (number == 80001 ? longest : GeneratedLine(static_cast<int>(number - 80002)));
        EXPECT_EQ(record, expected) << number;
    }
    ASSERT_TRUE(file.Record(80001, record));
    EXPECT_EQ(record.size(), kMostLineBytes);
    // Numbers start at 1, so 0 is refused just as the number after the last line is.
    EXPECT_FALSE(file.Record(0, record));
    EXPECT_FALSE(file.Record(160002, record));
    LogLine line("");
    ASSERT_TRUE(file.Line(3, line));
    // The head is what stands between the stamp and the data, with the padding after the address
    // kept as written.
    EXPECT_EQ(line.Head(), "->\x8e\xf3 1=127.0.0.1      (50000)");
    ASSERT_NE(line.Data(), nullptr);
    EXPECT_EQ(line.Stamp().Text(3), "00:00:02.002");
}

TEST(IndexedDayFileTest, ReadsAFileAsFarAsItIsWholeAndSaysWhereAndWhy) {
    TempFolder folder;
    struct Case {
        const char* name;
        // A string with its own length, not a C string: the bytes that are not a log hold a zero
        // byte, which would end a C string early, so that case passes its length.
        std::string bytes;
        FileReadFault::Reason reason;
        // Counted from 1; 0 means that the file was read to its end without a fault.
        std::uint64_t where;  // the line reading stopped at
        // A piece of the message that tells the reasons apart. The two stamp cases share one
        // reason but not one message: a bad first line says that the file is no log at all, a
        // later one speaks of the line's date and time.
        const char* says;
    } cases[] = {
        {"whole", kGood + kGood, FileReadFault::Reason::None, 0, ""},
        {"empty", "", FileReadFault::Reason::None, 0, ""},
        {"truncated last line", kGood + kGood + kGood.substr(0, 30), FileReadFault::Reason::CutLine,
         3, "CR LF"},
        {"line over 1 MiB",
         kGood + "2024/01/31 12:00:00 ->\x8e\xf3 1=127.0.0.1      (50000)" +
             std::string(kMostLineBytes, 'z') + "\r\n" + kGood,
         FileReadFault::Reason::LongLine, 2, "1 MiB"},
        {"line over 1 MiB without an end", kGood + std::string(3 * kMostLineBytes, 'z'),
         FileReadFault::Reason::LongLine, 2, "1 MiB"},
        {"bytes not code page 932",
         kGood + kGood + "2024/01/31 12:00:00 \x90\xda\x91\xb1 1=a\xff\r\n",
         FileReadFault::Reason::NotCp932, 3, "932"},
        {"lead byte without its trail", kGood + "2024/01/31 12:00:00 ->\x8e\r\n",
         FileReadFault::Reason::NotCp932, 2, "932"},
        {"no stamp", kGood + "hello\r\n" + kGood, FileReadFault::Reason::BadStamp, 2, "日時"},
        {"not a log",
         std::string("\x7f"
                     "ELF\x02\x01\x01\x00 not a log",
                     17),
         FileReadFault::Reason::BadStamp, 1, "ログファイルではありません"},
    };
    for (const Case& c : cases) {
        const std::string path = folder.File(std::string(c.name) + ".log");
        Write(path, c.bytes);
        IndexedDayFile file;
        ASSERT_TRUE(file.Open(path).Ok()) << c.name;
        const FileReadFault fault = file.Index();
        EXPECT_EQ(fault.reason, c.reason) << c.name;
        EXPECT_EQ(fault.where, c.where) << c.name;
        // Every line before the fault is there.
        EXPECT_EQ(file.Lines(), c.where == 0 ? (c.bytes.size() / kGood.size()) : c.where - 1)
            << c.name;
        if (c.where != 0) {
            const std::string text = FileReadFaultText(path, fault);
            // The message opens with path and line number, as in `name.log:3: `, with the same
            // number as `where`.
            EXPECT_TRUE(text.starts_with(path + ":" + std::to_string(c.where) + ": ")) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
        }
    }
    IndexedDayFile missing;
    EXPECT_EQ(missing.Open(folder.File("none.log")).reason, FileReadFault::Reason::CannotOpen);
    // Indexing after a failed open gives the reason of the failure again, so a caller that looks
    // at the second result alone still learns of it.
    EXPECT_EQ(missing.Index().reason, FileReadFault::Reason::CannotOpen);
    IndexedDayFile folderItself;
    // An empty name gives the folder's own path. It exists, so the reason differs from that of the
    // missing file above.
    EXPECT_EQ(folderItself.Open(folder.File("")).reason, FileReadFault::Reason::NotAFile);
}

TEST(IndexedDayFileTest, AFileGrownOrCutWhileReadIsReadAsItWasAsFarAsItCan) {
    TempFolder folder;
    const std::string path = folder.File("20240131.log");
    // Longer than one chunk, so that a cut shows before the end is read.
    const std::string text = Generated(80000);
    // The change is made from the first progress report. If the whole file fitted in one chunk,
    // that report would come after the last read and the cut would go unnoticed.
    ASSERT_GT(text.size(), std::size_t{6} << 20);
    struct Case {
        const char* name;
        // Run in the middle of indexing. It has to return void, because `ASSERT_EQ` in the second
        // case leaves its function with a plain `return`.
        std::function<void()> meanwhile;
        FileReadFault::Reason reason;
    } cases[] = {
        // The writer adds a line and half of the next: no fault in the part that was there.
        {"grown", [&] { Append(path, kGood + kGood.substr(0, 20)); }, FileReadFault::Reason::Grew},
        {"cut", [&] { ASSERT_EQ(::truncate(path.c_str(), 1000), 0); },
         FileReadFault::Reason::Shrunk},
    };
    for (const Case& c : cases) {
        // Written anew for each case, since the case before has changed the file's length.
        Write(path, text);
        IndexedDayFile file;
        ASSERT_TRUE(file.Open(path).Ok());
        bool once = false;
        const FileReadFault fault = file.Index(nullptr, [&](std::uint64_t) {
            // The first report alone makes the change: a second run would append the lines again.
            if (!once) c.meanwhile();
            once = true;
        });
        EXPECT_EQ(fault.reason, c.reason) << c.name;
        if (c.reason == FileReadFault::Reason::Grew) {
            // The end is fixed at opening, so neither the added line nor the half after it counts,
            // and the half line is not taken for a cut one.
            EXPECT_EQ(file.Lines(), 80000u);
        } else {
            // What was read before the cut stays, so the count lies between none and the full
            // 80000.
            EXPECT_GT(file.Lines(), 0u);
            EXPECT_LT(file.Lines(), 80000u);
        }
        // In both cases the fault names the first line that was not read: 80001 for the grown
        // file.
        EXPECT_EQ(fault.where, file.Lines() + 1) << c.name;
    }
}

TEST(IndexedDayFileTest, AFollowedFileGivesTheLinesAppendedSinceAsTheyBecomeWhole) {
    TempFolder folder;
    const std::string path = folder.File("20240131.log");
    Write(path, Generated(100));
    IndexedDayFile file;
    ASSERT_TRUE(file.Open(path).Ok());
    ASSERT_TRUE(file.Index().Ok());
    // The numbers of the lines from `first` to `last` that hold the text sought below.
    auto Sought = [](std::uint64_t first, std::uint64_t last) {
        std::vector<std::uint64_t> numbers;
        for (std::uint64_t n = first; n <= last; ++n) {
            if (GeneratedLine(static_cast<int>(n) - 1).find("line 1") != std::string::npos) {
                numbers.push_back(n);
            }
        }
        return numbers;
    };
    // Each step: what the writer adds, the lines then, the new lines the filter gives (by
    // number) and the fault.
    struct Step {
        const char* name;
        // The steps share one file and one reader and each builds on the lines before it, so their
        // order matters.
        std::function<void()> write;
        std::uint64_t lines;
        std::vector<std::uint64_t> found;
        FileReadFault::Reason reason;
    } steps[] = {
        {"nothing new", [] {}, 100, {}, FileReadFault::Reason::None},
        {"a line and half of the next",
         [&] { Append(path, GeneratedLine(100) + "\r\n" + GeneratedLine(101).substr(0, 30)); },
         101,
         {101},
         FileReadFault::Reason::None},
        {"the rest of it and 200 more",
         [&] {
             std::string more = GeneratedLine(101).substr(30) + "\r\n";
             for (int i = 102; i < 302; ++i) more += GeneratedLine(i) + "\r\n";
             Append(path, more);
         },
         302, Sought(102, 302), FileReadFault::Reason::None},
        {"a line without its stamp",
         [&] { Append(path, "no stamp\r\n"); },
         302,
         {},
         FileReadFault::Reason::BadStamp},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.write();
        DayFileFilter filter;
        filter.lines.text = "line 1";  // "line 1", "line 1x", "line 10x", ...
        std::vector<std::uint64_t> found;
        const FileReadFault fault = file.FilterAppended(
            filter, [&](std::uint64_t number, std::string_view, const LogLine&) {
                found.push_back(number);
                return true;
            });
        EXPECT_EQ(fault.reason, step.reason);
        EXPECT_EQ(file.Lines(), step.lines);
        EXPECT_EQ(found, step.found);
        std::string last;
        // The last whole line can still be read by its number, also after the step that ends in a
        // fault.
        ASSERT_TRUE(file.Record(step.lines, last));
        EXPECT_EQ(last, GeneratedLine(static_cast<int>(step.lines) - 1));
    }
    // A file cut below what was read says so.
    IndexedDayFile cut;
    ASSERT_TRUE(cut.Open(path).Ok());
    // The file still ends in the line without a stamp, so this index stops there, and the fault
    // stays with the reader: cutting the file afterwards does not replace it.
    cut.Index();
    ASSERT_EQ(::truncate(path.c_str(), 100), 0);
    EXPECT_EQ(cut.IndexAppended().reason, FileReadFault::Reason::BadStamp);  // still its fault
    IndexedDayFile shrunk;
    // Ten fresh lines, 745 bytes in all, without the bad line. They are indexed to the end before
    // the cut to 100 bytes, so the lost length is the one thing left to report.
    Write(path, Generated(10));
    ASSERT_TRUE(shrunk.Open(path).Ok());
    ASSERT_TRUE(shrunk.Index().Ok());
    ASSERT_EQ(::truncate(path.c_str(), 100), 0);
    EXPECT_EQ(shrunk.IndexAppended().reason, FileReadFault::Reason::Shrunk);
}

// A day of lines of each kind, both channels, two peers, text and hex, as the relay writes
// them.
const char kMixed[] =
    "2024/01/31 09:00:00.000 \x90\xda\x91\xb1 1=127.0.0.1      (50000)\r\n"
    "2024/01/31 09:00:00.100 ->\x8e\xf3 1=127.0.0.1      (50000)GET /index<CR><LF>\r\n"
    "2024/01/31 09:00:00.200 \x91\x97-> 2=10.0.0.2       (4001 )<47><45><54><0d>\r\n"
    "2024/01/31 10:00:00.000 ->\x8e\xf3 2=10.0.0.2       (4001 )\x82\xa0OK<STX>\r\n"
    "2024/01/31 10:00:01 \x91\x97-> 1=127.0.0.1      (50000)OK<ETX>\r\n"
    "2024/01/31 11:00:00.000 *ER* 2=10.0.0.3       (4001 )GET refused<CR>\r\n"
    "2024/01/31 11:30:00.000 ->\x8e\xf3 1=127.0.0.9      (50001)a<b GET\r\n"
    "2024/01/31 12:00:00.000 \x90\xd8\x92\x66 1=127.0.0.1      (50000)\r\n"
    "2024/01/31 12:00:01.000 \x8b\x4e\x93\xae GET started\r\n";

// A moment on the day of `kMixed` in nanoseconds since the epoch, the unit of a filter's `from`
// and `to`. It goes through local time, as the stamps do, so the expected lines are the same in
// any time zone.
std::int64_t At(int hour, int minute) {
    std::tm local{};
    // Years count from 1900, and the month left at 0 is January. The -1 below lets `mktime` find
    // out for itself whether summer time applies.
    local.tm_year = 124;
    local.tm_mday = 31;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_isdst = -1;
    return std::mktime(&local) * 1000000000LL;
}

TEST(IndexedDayFileTest, FiltersAgreeWithTheHistorysOverTheWholeFile) {
    TempFolder folder;
    const std::string path = folder.File("20240131.log");
    Write(path, kMixed);
    LogHistory history;
    // The same text read whole into the history, whose own filter is the second opinion on each
    // case below.
    ASSERT_TRUE(ReadDayFileText(kMixed, history).Ok());
    auto filter = [](auto&& set) {
        DayFileFilter f;
        set(f);
        return f;
    };
    struct Case {
        const char* name;
        DayFileFilter filter;
        // Line numbers in `kMixed`, from 1.
        std::vector<std::uint64_t> lines;
    } cases[] = {
        {"none", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"text in heads, text and hex blocks",
         filter([](DayFileFilter& f) { f.lines.text = "GET"; }),
         {2, 3, 6, 7, 9}},
        {"text with a control byte",
         filter([](DayFileFilter& f) { f.lines.text = "OK\x03"; }),
         {5}},
        {"japanese text", filter([](DayFileFilter& f) { f.lines.text = "\x82\xa0"; }), {4}},
        {"text only in a stamp", filter([](DayFileFilter& f) { f.lines.text = "09:00"; }), {}},
        // A control's name is in a plain line's text, and not in a block's bytes.
        {"text in a control's name", filter([](DayFileFilter& f) { f.lines.text = "CR"; }), {6}},
        {"text across a head and a block or in a plain line",
         filter([](DayFileFilter& f) { f.lines.text = ")GET"; }),
         {6}},
        {"text after a control", filter([](DayFileFilter& f) { f.lines.text = "OK"; }), {4, 5}},
        {"a '<' of the text", filter([](DayFileFilter& f) { f.lines.text = "a<b"; }), {7}},
        // Counted where found, in the text as the file shows it.
        {"a control's name with its brackets",
         filter([](DayFileFilter& f) { f.lines.text = "d<CR>"; }),
         {6}},
        {"a control's name in a block",
         filter([](DayFileFilter& f) { f.lines.text = "x<CR>"; }),
         {2}},
        {"a hex block's groups", filter([](DayFileFilter& f) { f.lines.text = "<45><54>"; }), {3}},
        {"a group and a bracket", filter([](DayFileFilter& f) { f.lines.text = "<ETX>"; }), {5}},
        {"bytes", filter([](DayFileFilter& f) { f.lines.bytes = "T\r"; }), {3}},
        {"bytes beyond ascii", filter([](DayFileFilter& f) { f.lines.bytes = "\x82\xa0O"; }), {4}},
        {"bytes of a control", filter([](DayFileFilter& f) { f.lines.bytes = "\x02"; }), {4}},
        {"channel", filter([](DayFileFilter& f) { f.lines.channel = 2; }), {3, 4, 6}},
        {"peer",
         filter([](DayFileFilter& f) { f.lines.connection = "127.0.0.1:50000"; }),
         {1, 2, 5, 8}},
        {"kind",
         filter([](DayFileFilter& f) { f.lines.kinds = kKindConnected | kKindError; }),
         {1, 6}},
        {"other lines", filter([](DayFileFilter& f) { f.lines.kinds = kKindOther; }), {9}},
        {"time range",
         filter([](DayFileFilter& f) {
             f.from = At(10, 0);
             f.to = At(11, 30);
         }),
         {4, 5, 6}},
        {"times of day",
         filter([](DayFileFilter& f) {
             f.fromSecond = 11 * 3600;
             f.toSecond = 12 * 3600 + 1;
         }),
         {6, 7, 8}},
        {"all at once",
         filter([](DayFileFilter& f) {
             f.lines.text = "GET";
             f.lines.channel = 1;
             f.lines.kinds = kKindReceived;
             f.from = At(9, 0);
         }),
         {2, 7}},
        {"nothing", filter([](DayFileFilter& f) { f.lines.text = "absent"; }), {}},
    };
    for (const Case& c : cases) {
        // A new reader for each case, with no call to `Index`: the filter has to read the file
        // itself, and the line count at the end of the loop shows that it went through all nine
        // lines however few matched.
        IndexedDayFile file;
        ASSERT_TRUE(file.Open(path).Ok());
        std::vector<std::uint64_t> found;
        const FileReadFault fault =
            file.Filter(c.filter, [&](std::uint64_t number, std::string_view, const LogLine&) {
                found.push_back(number);
                return true;
            });
        EXPECT_TRUE(fault.Ok()) << c.name;
        EXPECT_EQ(found, c.lines) << c.name;
        // The same lines as the history's filter takes from the file read whole.
        std::vector<std::uint64_t> whole;
        for (std::size_t i = 0; i < history.Lines().size(); ++i) {
            const LogLine& line = history.Lines()[i];
            // Contents and time are separate tests in the filter, and a line has to pass both.
            if (c.filter.lines.Matches(line) && c.filter.TakesStamp(line.Stamp())) {
                whole.push_back(i + 1);
            }
        }
        EXPECT_EQ(found, whole) << c.name;
        // Counted alone, the same number.
        IndexedDayFile counted;
        ASSERT_TRUE(counted.Open(path).Ok());
        // A value that no case can give, so a count that is never written shows, also where 0 is
        // expected.
        std::uint64_t count = 99;
        EXPECT_TRUE(counted.Count(c.filter, count).Ok()) << c.name;
        EXPECT_EQ(count, found.size()) << c.name;
        EXPECT_EQ(file.Lines(), 9u) << c.name;
    }
    // A search ended by its caller ends at once.
    IndexedDayFile file;
    ASSERT_TRUE(file.Open(path).Ok());
    int calls = 0;
    // True for the first line and false for the second, so the search must stop after two calls
    // although the empty filter would take all nine lines.
    file.Filter({}, [&](std::uint64_t, std::string_view, const LogLine&) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kavrel
