// Filtering the log view's history: 100 000 lines of 1 KiB blocks, the longest history the
// view is meant to search at once. The goal is under 200 ms per pass.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "log/LogCatalogue.h"
#include "log/LogFilter.h"
#include "log/LogHistory.h"

namespace {

constexpr int kLines = 100000;
constexpr std::size_t kBlock = 1024;

std::vector<kavrel::LogLine> MakeHistory() {
    std::vector<kavrel::LogLine> lines;
    lines.reserve(kLines);
    std::mt19937 random(7);
    std::vector<unsigned char> bytes(kBlock);
    for (int i = 0; i < kLines; ++i) {
        for (auto& byte : bytes) byte = static_cast<unsigned char>('a' + random() % 26);
        std::string head;
        kavrel::FormatLogLine(head,
                              i % 2 == 0 ? kavrel::LogEntry::Received : kavrel::LogEntry::Sent,
                              1 + i % 2, "127.0.0.1", std::to_string(50000 + i % 100));
        lines.emplace_back(std::move(head),
                           std::make_shared<const kavrel::DataBlock>(bytes.data(), kBlock, false));
    }
    return lines;
}

void Filter(benchmark::State& state, const kavrel::LogFilter& filter) {
    static const std::vector<kavrel::LogLine> history = MakeHistory();
    for (auto _ : state) {
        int kept = 0;
        for (const kavrel::LogLine& line : history) kept += filter.Matches(line) ? 1 : 0;
        benchmark::DoNotOptimize(kept);
    }
}

void BM_FilterTextFoundNowhere(benchmark::State& state) {
    kavrel::LogFilter filter;
    filter.text = "0123456789";
    Filter(state, filter);
}
BENCHMARK(BM_FilterTextFoundNowhere)->Unit(benchmark::kMillisecond);

void BM_FilterHexBytes(benchmark::State& state) {
    kavrel::LogFilter filter;
    kavrel::ParseHexBytes("00 01 02", filter.bytes);
    Filter(state, filter);
}
BENCHMARK(BM_FilterHexBytes)->Unit(benchmark::kMillisecond);

void BM_FilterKindAndConnection(benchmark::State& state) {
    kavrel::LogFilter filter;
    filter.kinds = kavrel::kKindReceived;
    filter.connection = "127.0.0.1:50042";
    Filter(state, filter);
}
BENCHMARK(BM_FilterKindAndConnection)->Unit(benchmark::kMillisecond);

// [DATA] HISTORY=100000: the history as the relay fills it (texts rendered as lines come),
// then filtered. Reports what it is counted as holding, against the 256 MiB bound, and
// the process's peak resident memory; each pass filters every line.
void BM_History100000LinesOf1KiB(benchmark::State& state) {
    static kavrel::LogHistory history = [] {
        kavrel::LogHistory filled;
        filled.SetLimits(kLines);
        for (kavrel::LogLine& line : MakeHistory()) filled.Append(std::move(line));
        return filled;
    }();
    kavrel::LogFilter filter;
    filter.text = "<0123";  // searched in the rendered texts too
    for (auto _ : state) {
        int kept = 0;
        for (const kavrel::LogLine& line : history.Lines()) kept += filter.Matches(line) ? 1 : 0;
        benchmark::DoNotOptimize(kept);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["lines"] = history.Count();
    state.counters["counted_MiB"] = static_cast<double>(history.Bytes()) / (1 << 20);
    state.counters["bound_MiB"] = static_cast<double>(history.MaxBytes()) / (1 << 20);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_History100000LinesOf1KiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
