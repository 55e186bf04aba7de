// Rhythm features (and, for comparison, the optional drum layer) of a 5-minute stereo track at
// 44.1 kHz, reported as times real-time (seconds of audio analysed per second of wall time).

#include "velmora/drums.hpp"
#include "velmora/rhythm.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>

namespace {

constexpr double kSr = 44100.0;
constexpr double kSeconds = 300.0;

// A 124 BPM groove: kick on every beat, noise hats on the off-beats, a sustained chord.
velmora::FloatBuffer make_track() {
    const auto frames = static_cast<std::size_t>(kSeconds * kSr);
    velmora::FloatBuffer track(frames, 2);
    const double beat = 60.0 / 124.0;
    std::uint32_t noise = 12345u;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kSr;
        const double in_beat = std::fmod(t, beat);
        const double in_half = std::fmod(t + beat / 2.0, beat);
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        const double white = static_cast<double>(noise) / 2147483648.0 - 1.0;
        double v = 0.7 * std::sin(2.0 * std::numbers::pi * (50.0 * in_beat + 0.6 * (1.0 - std::exp(-in_beat / 0.03)))) *
                   std::exp(-in_beat / 0.08);
        v += 0.15 * white * std::exp(-in_half / 0.015);
        v += 0.1 * std::sin(2.0 * std::numbers::pi * 220.0 * t) + 0.08 * std::sin(2.0 * std::numbers::pi * 277.2 * t);
        track(i, 0) = static_cast<float>(v);
        track(i, 1) = static_cast<float>(0.9 * v);
    }
    return track;
}

void BM_RhythmFeatures5Min(benchmark::State& state) {
    const auto track = make_track();
    velmora::rhythm::RhythmFeatures f;
    for (auto _ : state) {
        f = velmora::rhythm::extract_rhythm_features(track, kSr);
        benchmark::DoNotOptimize(f);
    }
    state.counters["bpm"] = f.bpm;
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RhythmFeatures5Min)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrumFeatures5Min(benchmark::State& state) {
    const auto track = make_track();
    const auto rhythm = velmora::rhythm::extract_rhythm_features_with_beats(track, kSr);
    velmora::drums::DrumFeatures d;
    for (auto _ : state) {
        d = velmora::drums::extract_drum_features(track, kSr, rhythm.features, rhythm.beat_times);
        benchmark::DoNotOptimize(d);
    }
    state.counters["kick_onsets_per_s"] = d.lf.onset_density;
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrumFeatures5Min)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
