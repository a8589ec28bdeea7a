// The day file held open: a line is in the file when it is logged, a moved file gives way
// to a new one at the path, and records of two writers stay whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "log/DailyLogFile.h"
#include "log/LogStamp.h"

namespace kavrel {
namespace {

using test::FakeClock;
using test::FileExists;
using test::ReadFile;
using test::TempDir;

class DailyLogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.Path().empty());
        clock.Set(2024, 1, 31, 12, 0, 0);
    }
    bool Append(const std::string& line) { return file.AppendParts(line, {}); }

    TempDir dir;
    FakeClock clock;
    DailyLogFile file{dir.Path(), clock};
    const std::string path = dir.File("20240131_Duvane.log");
};

TEST_F(DailyLogFileTest, ALineIsInTheFileWhenAppendReturns) {
    ASSERT_TRUE(Append("first"));
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string seen;
    for (const char* line : {"second", "third"}) {
        ASSERT_TRUE(Append(line));
        char buffer[256];
        const ssize_t got = ::read(reader, buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(reader);
    EXPECT_EQ(seen,
              "2024/01/31 12:00:00 first\r\n2024/01/31 12:00:00 second\r\n"
              "2024/01/31 12:00:00 third\r\n");
}

// Log rotation moves or replaces the file: lines go on into the file that is open until the
// path is looked at (when the clock's second moves on), then into a file at the path; no
// line is missing from the files together.
TEST_F(DailyLogFileTest, AFileMovedOrReplacedGivesWayToANewOneAtThePath) {
    struct Case {
        const char* name;
        bool replaced;  // another file renamed over the path, as against moved away
    };
    for (const Case c : {Case{"moved", false}, Case{"replaced", true}}) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        clock.Set(2024, 1, 31, 12, 0, 0);
        DailyLogFile file(dir.Path(), clock);
        ASSERT_TRUE(file.AppendParts("a", {}));
        const std::string moved = dir.File("moved.log");
        ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
        std::string before;
        if (c.replaced) {
            before = "rotated in\r\n";
            const std::string other = dir.File("other.log");
            FILE* f = std::fopen(other.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fputs(before.c_str(), f);
            std::fclose(f);
            ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
        }
        ASSERT_TRUE(file.AppendParts("b", {}));  // the same second: not looked at yet
        clock.Set(2024, 1, 31, 12, 0, 1);
        ASSERT_TRUE(file.AppendParts("c", {}));
        ASSERT_TRUE(file.AppendParts("d", {}));
        EXPECT_EQ(ReadFile(moved), "2024/01/31 12:00:00 a\r\n2024/01/31 12:00:00 b\r\n");
        EXPECT_EQ(ReadFile(path), before + "2024/01/31 12:00:01 c\r\n2024/01/31 12:00:01 d\r\n");
    }
}

TEST_F(DailyLogFileTest, AFileDeletedGivesWayToANewOne) {
    ASSERT_TRUE(Append("gone"));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    clock.Set(2024, 1, 31, 12, 0, 1);
    ASSERT_TRUE(Append("new"));
    EXPECT_EQ(ReadFile(path), "2024/01/31 12:00:01 new\r\n");
}

// An event's lines go to the file together when its batch ends; a line too long to gather
// and a line of the next day keep their places, each in its own day's file.
TEST_F(DailyLogFileTest, ABatchKeepsItsLinesInOrderAcrossLongLinesAndMidnight) {
    clock.Set(2024, 1, 31, 23, 59, 59);
    const std::string stamp = "2024/01/31 23:59:59 ";
    const std::string longLine(40000, 'L');
    file.BeginBatch();
    file.BeginBatch();  // batches nest: the outer one writes
    for (const std::string& line : {std::string("a"), longLine, std::string("b")}) {
        ASSERT_TRUE(Append(line));
    }
    clock.Set(2024, 2, 1, 0, 0, 0);
    ASSERT_TRUE(Append("c"));
    file.EndBatch();
    ASSERT_TRUE(Append("d"));
    file.EndBatch();
    EXPECT_EQ(ReadFile(path), stamp + "a\r\n" + stamp + longLine + "\r\n" + stamp + "b\r\n");
    EXPECT_EQ(ReadFile(dir.File("20240201_Duvane.log")),
              "2024/02/01 00:00:00 c\r\n2024/02/01 00:00:00 d\r\n");
}

// Two relays logging into one folder at full speed, one of them in batches: every record
// arrives whole, none is lost, and each writer's records keep their order.
TEST_F(DailyLogFileTest, TwoWritersOfOneFileKeepEveryRecordWhole) {
    constexpr int kLines = 3000;
    auto write = [this](char writer, int batch) {
        FakeClock own_clock;  // each relay reads its own clock
        own_clock.Set(2024, 1, 31, 12, 0, 0);
        DailyLogFile own(dir.Path(), own_clock);
        for (int i = 0; i < kLines; ++i) {
            if (batch > 1 && i % batch == 0) {
                own.BeginBatch();
            }
            // Lengths vary so that a torn record could not line up by chance.
            const std::string line = std::string(1, writer) + " " + std::to_string(i) + " " +
                                     std::string(static_cast<std::size_t>(i % 97) * 13, writer);
            if (!own.AppendParts(line, {})) {
                return;
            }
            if (batch > 1 && (i % batch == batch - 1 || i == kLines - 1)) {
                own.EndBatch();
            }
        }
    };
    std::thread first(write, 'A', 1);
    std::thread second(write, 'B', 7);
    first.join();
    second.join();

    std::istringstream records(ReadFile(path));
    std::string record;
    int next[2] = {0, 0};
    while (std::getline(records, record, '\n')) {
        ASSERT_GE(record.size(), 22u);
        ASSERT_EQ(record.substr(0, 20), "2024/01/31 12:00:00 ");
        ASSERT_EQ(record.back(), '\r');
        std::istringstream fields(record.substr(20, record.size() - 21));
        char writer = 0;
        int number = -1;
        std::string fill;
        fields >> writer >> number;
        std::getline(fields, fill);
        ASSERT_TRUE(writer == 'A' || writer == 'B') << record.substr(0, 80);
        ASSERT_EQ(number, next[writer - 'A']) << record.substr(0, 80);
        ASSERT_EQ(fill,
                  (number % 97 == 0
                       ? std::string(" ")
                       : " " + std::string(static_cast<std::size_t>(number % 97) * 13, writer)));
        ++next[writer - 'A'];
    }
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

TEST(LogStamp, IsTwentyBytesForEveryTimeItCanShowAndRefusesTheRest) {
    struct Case {
        int year, month, day, hour, minute, second;
        const char* stamp;  // null: refused
    };
    const Case cases[] = {
        {2024, 1, 31, 12, 0, 0, "2024/01/31 12:00:00 "},
        {2024, 12, 31, 23, 59, 60, "2024/12/31 23:59:60 "},  // a leap second
        {1, 2, 3, 4, 5, 6, "0001/02/03 04:05:06 "},
        {9999, 12, 31, 0, 0, 0, "9999/12/31 00:00:00 "},
        {10000, 1, 1, 0, 0, 0, nullptr},
        {2024, 1, 1, -1, 0, 0, nullptr},
        {-1, 1, 1, 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        std::tm local{};
        local.tm_year = c.year - 1900;
        local.tm_mon = c.month - 1;
        local.tm_mday = c.day;
        local.tm_hour = c.hour;
        local.tm_min = c.minute;
        local.tm_sec = c.second;
        char out[kLogStampLength + 1];
        const bool made = FormatLogStamp(local, out);
        SCOPED_TRACE(c.year);
        ASSERT_EQ(made, c.stamp != nullptr);
        if (made) {
            EXPECT_EQ(std::string(out), c.stamp);
        }
    }
}

// [DATA] STAMP: the fraction of the given moment's second, cut (never rounded, which could
// carry into the next second), in the batch as outside it; whole seconds without it.
TEST_F(DailyLogFileTest, StampsShowTheFractionOfTheSecondAsAsked) {
    struct Case {
        int digits;
        std::int64_t nanoseconds;  // of the second
        const char* stamp;
    };
    const Case cases[] = {
        {0, 999999999, "2024/01/31 12:00:00 "},   {3, 0, "2024/01/31 12:00:00.000 "},
        {3, 7999999, "2024/01/31 12:00:00.007 "}, {3, 999999999, "2024/01/31 12:00:00.999 "},
        {6, 1000, "2024/01/31 12:00:00.000001 "}, {6, 999999999, "2024/01/31 12:00:00.999999 "},
        {4, 500000000, "2024/01/31 12:00:00 "},  // no such precision: whole seconds
    };
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        LineTime at;
        clock.LocalNow(at.local);
        at.epochNanoseconds = 1706702400LL * 1000000000 + c.nanoseconds;
        file.SetStampDigits(c.digits);
        ASSERT_TRUE(file.AppendParts(at, "line", {}));
        file.BeginBatch();
        ASSERT_TRUE(file.AppendParts(at, "batched", {}));
        file.EndBatch();
        expected += std::string(c.stamp) + "line\r\n" + c.stamp + "batched\r\n";
    }
    EXPECT_EQ(ReadFile(path), expected);
}

}  // namespace
}  // namespace kavrel
