// The numbers of the lines a filter found, as ログ表示 keeps them: every line read back by
// its place and every count up to a line as a plain list gives them, whatever the runs and
// gaps, across the chunks; small for many lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "log/LineNumbers.h"

namespace kavrel {
namespace {

struct Case {
    std::string name;
    std::vector<std::uint64_t> lines;  // added in this order
};

std::vector<std::uint64_t> Lines(std::uint64_t count,
                                 const std::function<std::uint64_t(std::uint64_t)>& nth) {
    std::vector<std::uint64_t> lines;
    for (std::uint64_t i = 0; i < count; ++i) lines.push_back(nth(i));
    return lines;
}

TEST(LineNumbersTest, ReadsBackEveryLineByPlaceAndCountsUpToAnyLine) {
    const std::vector<Case> cases = {
        {"none", {}},
        {"one", {7}},
        {"the first line", {1, 2, 3}},
        {"every other line across many chunks", Lines(3000, [](auto i) { return 2 * i + 2; })},
        {"one run across what would be chunks", Lines(5000, [](auto i) { return i + 10; })},
        {"pairs, as a capture's one connection",
         Lines(4000, [](auto i) { return i / 2 * 32 + i % 2 + 5; })},
        {"runs of every length", Lines(3000,
                                       [](auto i) {
                                           std::uint64_t line = 1, left = i;
                                           for (std::uint64_t length = 1; left >= length;
                                                ++length) {
                                               left -= length;
                                               line += length + length % 3 + 1;
                                           }
                                           return line + left;
                                       })},
        {"gaps past 32 bits",
         Lines(600, [](auto i) { return (i + 1) * 5'000'000'007ull + i % 2; })},
        {"out of order and repeated left out", {5, 5, 3, 6, 6, 9, 8, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineNumbers numbers;
        std::vector<std::uint64_t> plain;
        for (const std::uint64_t line : c.lines) {
            numbers.Add(line);
            if (plain.empty() || line > plain.back()) plain.push_back(line);
            // Read as it grows, as the list is while a filter runs.
            ASSERT_EQ(numbers.Size(), plain.size());
            ASSERT_EQ(numbers.Last(), plain.back());
            ASSERT_EQ(numbers.At(plain.size() - 1), plain.back());
        }
        ASSERT_EQ(numbers.Size(), plain.size());
        EXPECT_EQ(numbers.Empty(), plain.empty());
        EXPECT_EQ(numbers.At(plain.size()), 0u);
        for (std::size_t at = 0; at < plain.size(); ++at) {
            ASSERT_EQ(numbers.At(at), plain[at]) << at;
        }
        // Random places, as a scroll bar dragged about reads them.
        std::uint64_t seed = 12345;
        for (int i = 0; i < 500 && !plain.empty(); ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            const std::size_t at = (seed >> 33) % plain.size();
            ASSERT_EQ(numbers.At(at), plain[at]) << at;
        }
        std::vector<std::uint64_t> probes = {0, 1, 2, ~0ull};
        for (const std::uint64_t line : plain) {
            probes.insert(probes.end(), {line - 1, line, line + 1});
        }
        for (const std::uint64_t line : probes) {
            const auto count = static_cast<std::uint64_t>(
                std::upper_bound(plain.begin(), plain.end(), line) - plain.begin());
            ASSERT_EQ(numbers.CountUpTo(line), count) << line;
        }
        numbers.Clear();
        EXPECT_EQ(numbers.Size(), 0u);
        EXPECT_EQ(numbers.Last(), 0u);
    }
}

// A filter that takes every other line of a file of ten million lines (a 1 GB day file's)
// holds about a byte a line; one that takes all of them, next to nothing.
TEST(LineNumbersTest, HoldsLittleForManyLines) {
    LineNumbers everyOther;
    LineNumbers all;
    constexpr std::uint64_t kLines = 10'000'000;
    for (std::uint64_t line = 1; line <= kLines; ++line) {
        if (line % 2 == 0) everyOther.Add(line);
        all.Add(line);
    }
    EXPECT_EQ(everyOther.Size(), kLines / 2);
    EXPECT_LT(everyOther.Bytes(), kLines / 2 + kLines / 8);
    EXPECT_EQ(everyOther.At(kLines / 2 - 1), kLines);
    EXPECT_EQ(all.Size(), kLines);
    EXPECT_LT(all.Bytes(), 1024u);
    EXPECT_EQ(all.At(kLines / 3), kLines / 3 + 1);
}

}  // namespace
}  // namespace kavrel
