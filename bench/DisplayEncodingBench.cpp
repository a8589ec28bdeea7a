// Throughput of the display encoding for the relay's largest block, in both renderings.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "log/DisplayEncoding.h"

namespace {

constexpr int kBlock = 102400;

// The values double as the benchmark's first argument and as indexes into kNames, so their order
// must match that array.
enum class Content { Text, Random, Zeros };

std::vector<unsigned char> MakeBlock(Content content) {
    std::vector<unsigned char> block(kBlock);
    switch (content) {
        case Content::Text: {
            static const char kSample[] =
                "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:4000\r\nUser-Agent: relay-test\r\n"
                "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\tvalue=42\r\n\r\n";
            for (int i = 0; i < kBlock; ++i) {
                // The minus one leaves the literal's closing null out of the repeated text.
                block[i] = static_cast<unsigned char>(kSample[i % (sizeof kSample - 1)]);
            }
            break;
        }
        case Content::Random: {
            // The fixed seed gives the same bytes in every run, so results can be compared.
            std::mt19937 random(12345);
            for (auto& byte : block) {
                byte = static_cast<unsigned char>(random());
            }
            break;
        }
        // The vector's constructor has already set every byte to zero.
        case Content::Zeros:
            break;
    }
    return block;
}

void BM_EncodeForDisplay(benchmark::State& state) {
    const auto block = MakeBlock(static_cast<Content>(state.range(0)));
    const bool hex = state.range(1) != 0;
    // Allocated before the timed loop, so that only the encoding is measured.
    std::vector<char> output(kavrel::DisplayCapacity(kBlock));
    for (auto _ : state) {
        std::size_t length =
            kavrel::EncodeForDisplayLength(output.data(), block.data(), kBlock, hex);
        // Nothing reads the output, so without these two calls the compiler could drop the work
        // being timed.
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    // Counts input bytes, not the characters written.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlock);
    static const char* const kNames[] = {"text", "random", "zeros"};
    state.SetLabel(std::string(kNames[state.range(0)]) + (hex ? "/hex" : "/plain"));
}

BENCHMARK(BM_EncodeForDisplay)
    ->ArgsProduct({{static_cast<int>(Content::Text), static_cast<int>(Content::Random),
                    static_cast<int>(Content::Zeros)},
                   {0, 1}})
    ->ArgNames({"content", "hex"});

}  // namespace

BENCHMARK_MAIN();
