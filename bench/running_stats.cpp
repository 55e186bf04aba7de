// Running statistics over one minute of stereo audio at 48 kHz, in the block reader's
// 65,536-frame blocks: one real FFT per channel per block.
#include "velmora/analysis/running_stats.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

namespace {

// The benchmark covers both halves of the statistics: feeding the blocks and asking for the
// results.
void BM_RunningStatsOneMinuteStereo(benchmark::State& state) {
    constexpr std::size_t BLOCK = 65536;
    constexpr std::size_t FRAMES = 48000 * 60;
    velmora::FloatBuffer block(BLOCK, 2);
    std::uint32_t seed = 99;
    for (std::size_t f = 0; f < BLOCK; ++f) {
        for (std::size_t c = 0; c < 2; ++c) {
            // Unsigned arithmetic wraps modulo 2^32, so the fixed seed gives the same noise on
            // every run.
            seed = 1664525u * seed + 1013904223u;
            // Noise within ±0.1 plus a sine of 0.3 keeps the peak at or below 0.4; both channels
            // share the sine but not the noise.
            block(f, c) = static_cast<float>(0.2 * (static_cast<double>(seed) / 4294967296.0 - 0.5) +
                                             0.3 * std::sin(0.05 * static_cast<double>(f)));
        }
    }
    for (auto _ : state) {
        velmora::analyzer::RunningStats stats;
        // 2,880,000 / 65,536 is about 43.9, so 44 full blocks are fed.
        for (std::size_t done = 0; done < FRAMES; done += BLOCK) stats.update(block, 48000.0);
        benchmark::DoNotOptimize(stats.spectral_balance());
        benchmark::DoNotOptimize(stats.noise_floor_db());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(FRAMES));
}
BENCHMARK(BM_RunningStatsOneMinuteStereo)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
