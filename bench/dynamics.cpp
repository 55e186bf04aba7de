// Dynamics processors on 5 minutes of stereo 44.1 kHz noise-like programme material.
// The `x_realtime` counter is seconds of audio processed per second of wall time
// (goal for one limiter pass: at least 300).

#include "velmora/processors/compressor.hpp"
#include "velmora/processors/limiter.hpp"
#include "velmora/processors/saturation.hpp"
#include "velmora/processors/stateful_limiter.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

constexpr double kRate = 44100.0;
constexpr double kSeconds = 300.0;

// Five minutes of stereo programme: noise under a slow level swell, peaking near +3 dBFS
// so that the limiter has work to do.
const velmora::AudioBuffer& programme() {
    static const velmora::AudioBuffer audio = [] {
        const std::size_t n = static_cast<std::size_t>(kSeconds * kRate);
        velmora::AudioBuffer a(n, 2);
        std::mt19937 rng(1);
        std::normal_distribution<double> g(0.0, 0.25);
        for (std::size_t i = 0; i < n; ++i) {
            const double swell = 0.6 + 0.4 * std::sin(static_cast<double>(i) / kRate * 0.5);
            a(i, 0) = swell * g(rng);
            a(i, 1) = swell * g(rng);
        }
        return a;
    }();
    return audio;
}

void report(benchmark::State& state) {
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LimitTruePeakOnePass(benchmark::State& state) {
    const auto& audio = programme();
    velmora::processors::TruePeakLimitOptions one;
    one.max_passes = 1;
    for (auto _ : state) {
        auto r = velmora::processors::limit_true_peak(audio, std::pow(10.0, -1.0 / 20.0), kRate, one);
        benchmark::DoNotOptimize(r.reduction_db);
    }
    report(state);
}
BENCHMARK(BM_LimitTruePeakOnePass)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pass on a buffer handed over (the chain's case): no copy of the input.
void BM_LimitTruePeakOnePassInPlace(benchmark::State& state) {
    velmora::processors::TruePeakLimitOptions one;
    one.max_passes = 1;
    for (auto _ : state) {
        state.PauseTiming();
        velmora::AudioBuffer work = programme();
        state.ResumeTiming();
        auto r = velmora::processors::limit_true_peak(std::move(work), std::pow(10.0, -1.0 / 20.0), kRate, one);
        benchmark::DoNotOptimize(r.reduction_db);
    }
    report(state);
}
BENCHMARK(BM_LimitTruePeakOnePassInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();

// The streaming form over the same five minutes in blocks of 65,536 frames.
void BM_StatefulLimiter(benchmark::State& state) {
    const auto& audio = programme();
    const std::size_t block = 65536;
    for (auto _ : state) {
        velmora::processors::StatefulTruePeakLimiter lim(std::pow(10.0, -1.0 / 20.0), kRate);
        std::size_t frames = 0;
        for (std::size_t s = 0; s < audio.frames(); s += block) {
            state.PauseTiming();
            const std::size_t len = std::min(block, audio.frames() - s);
            velmora::AudioBuffer b(len, 2,
                                   std::vector<double>(audio.samples().begin() + static_cast<long>(2 * s),
                                                       audio.samples().begin() + static_cast<long>(2 * (s + len))));
            state.ResumeTiming();
            frames += lim.process(b).frames();
        }
        frames += lim.flush().frames();
        benchmark::DoNotOptimize(frames);
    }
    report(state);
}
BENCHMARK(BM_StatefulLimiter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Compress(benchmark::State& state) {
    const auto& audio = programme();
    for (auto _ : state) {
        auto out = velmora::processors::compress(audio, kRate);
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond)->UseRealTime();

// The chain's settings: wet 0.25, 1.5 dB into the clipper, -0.3 dB ceiling.
void BM_DensityPush(benchmark::State& state) {
    const auto& audio = programme();
    for (auto _ : state) {
        auto out = velmora::processors::apply_density_push(audio, kRate, 0.25, 1.5, -0.3);
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_DensityPush)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
