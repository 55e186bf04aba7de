// Level-change detection over a two-hour mix: 72,000 momentary values (one per 0.1 s).
// Goal: well under a second for aggregation plus detection.
#include "velmora/analysis/loudness_suggestions.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

using velmora::loudness::LoudnessSeries;

constexpr int TWO_HOURS_OF_HOPS = 2 * 3600 * 10;

// Steps of a few dB every 3 minutes with +-0.2 dB of jitter, so that nearly every point
// passes the window range test and the medians are computed everywhere.
LoudnessSeries two_hour_mix() {
    LoudnessSeries out;
    out.reserve(TWO_HOURS_OF_HOPS);
    std::uint32_t seed = 12345;
    for (int i = 0; i < TWO_HOURS_OF_HOPS; ++i) {
        seed = 1664525u * seed + 1013904223u;
        const double jitter = 0.4 * (static_cast<double>(seed) / 4294967296.0 - 0.5);
        const int section = i / 1800;
        const double level = -14.0 + ((section * 7) % 5) * 1.5;
        out.emplace_back(i / 10.0, level + jitter);
    }
    return out;
}

void BM_AggregateShortTerm(benchmark::State& state) {
    const auto momentary = two_hour_mix();
    for (auto _ : state) benchmark::DoNotOptimize(velmora::loudness::aggregate_short_term_loudness(momentary));
}
BENCHMARK(BM_AggregateShortTerm)->Unit(benchmark::kMillisecond);

void BM_DetectLevelChanges(benchmark::State& state) {
    const auto short_term = velmora::loudness::aggregate_short_term_loudness(two_hour_mix());
    for (auto _ : state) benchmark::DoNotOptimize(velmora::loudness::detect_level_change_suggestions(short_term));
}
BENCHMARK(BM_DetectLevelChanges)->Unit(benchmark::kMillisecond);

void BM_AggregateAndDetect(benchmark::State& state) {
    const auto momentary = two_hour_mix();
    for (auto _ : state) {
        const auto short_term = velmora::loudness::aggregate_short_term_loudness(momentary);
        benchmark::DoNotOptimize(velmora::loudness::detect_level_change_suggestions(short_term));
    }
}
BENCHMARK(BM_AggregateAndDetect)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
