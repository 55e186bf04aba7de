// The streaming meter over a long stereo mix fed in blocks: speed as times real time, and
// its state size, which must not grow with the length beyond the per-100 ms series.
#include "velmora/analysis/streaming_meter.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

namespace {

constexpr double kRate = 44100.0;
constexpr std::size_t kBlock = 65536;

/// One block of generated stereo: two detuned tones under noise, its level riding slowly.
velmora::FloatBuffer make_block(std::uint64_t first_frame, std::mt19937& rng) {
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    velmora::FloatBuffer block(kBlock, 2);
    for (std::size_t f = 0; f < kBlock; ++f) {
        const double t = static_cast<double>(first_frame + f) / kRate;
        const double level = 0.3 + 0.2 * std::sin(2.0 * std::numbers::pi * t / 60.0);
        block(f, 0) = static_cast<float>(level * std::sin(2.0 * std::numbers::pi * 110.0 * t)) + noise(rng);
        block(f, 1) = static_cast<float>(level * std::sin(2.0 * std::numbers::pi * 111.0 * t)) + noise(rng);
    }
    return block;
}

// Ten and sixty minutes of audio per iteration: the rate must not fall with the length. The same few blocks are fed over and over so the
// generator's cost stays out of the measured time.
void BM_StreamingMeterMinutes(benchmark::State& state) {
    const auto minutes = static_cast<double>(state.range(0));
    const auto total = static_cast<std::uint64_t>(minutes * 60.0 * kRate);
    std::mt19937 rng(3);
    std::vector<velmora::FloatBuffer> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(make_block(static_cast<std::uint64_t>(i) * kBlock, rng));
    std::size_t series = 0;
    for (auto _ : state) {
        velmora::StreamingMeter meter(kRate, velmora::StreamingMeter::DEFAULT_BLOCK_FRAMES,
                                      static_cast<std::int64_t>(total));
        std::uint64_t fed = 0;
        std::size_t i = 0;
        while (fed < total) {
            meter.update(blocks[i++ % blocks.size()]);
            fed += kBlock;
        }
        const auto m = meter.finalize();
        series = m.short_term.size();
        benchmark::DoNotOptimize(m.integrated_lufs);
    }
    const double audio_seconds = minutes * 60.0;
    state.counters["x_realtime"] =
        benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["series_points"] = static_cast<double>(series);
}
BENCHMARK(BM_StreamingMeterMinutes)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
