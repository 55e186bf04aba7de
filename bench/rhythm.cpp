// Rhythm features (and, for comparison, the optional drum layer) of a 5-minute stereo track at
// 44.1 kHz, reported as times real-time (seconds of audio analysed per second of wall time).

#include "velmora/analysis/rhythm.hpp"

#include "signals.hpp"
#include "velmora/analysis/drums.hpp"
#include "velmora/core/fresh_memory.hpp"
#include "velmora/sidecar/startup.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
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
    std::uint32_t noise = 12345u;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kSr;
        const double v = bench::groove_sample(t, noise);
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

// Rhythm features of the same groove at 2.5 and 10 minutes: the time per minute of audio
// (ms_per_min) is flat when the analysis grows linearly with length. The second argument 1
// buries the kicks in loud noise, so the beat is weak and the pulse fallback runs as well.
velmora::FloatBuffer make_groove(double seconds, bool weak_beat) {
    const auto frames = static_cast<std::size_t>(seconds * kSr);
    velmora::FloatBuffer track(frames, 2);
    std::uint32_t noise = 12345u;
    double tilt = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kSr;
        double v = bench::groove_sample(t, noise);
        if (weak_beat) {
            const double white = static_cast<double>(noise) / 2147483648.0 - 1.0;
            tilt = 0.97 * tilt + 0.03 * white;
            v = 0.3 * v + 12.0 * tilt;
        }
        track(i, 0) = static_cast<float>(v);
        track(i, 1) = static_cast<float>(0.9 * v);
    }
    return track;
}

void BM_RhythmByLength(benchmark::State& state) {
    // The engine's heap policy: freed blocks are reused, as in the running engine. Without it
    // the C library maps blocks above its threshold afresh each time, and only the long track's
    // buffers pass that threshold, which would show as time growing faster than length.
    velmora::keep_freed_memory_for_reuse();
    const double seconds = static_cast<double>(state.range(0));
    const auto track = make_groove(seconds, state.range(1) != 0);
    velmora::rhythm::extract_rhythm_features(track, kSr);  // warms the heap and the transform plans
    velmora::rhythm::RhythmFeatures f;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        f = velmora::rhythm::extract_rhythm_features(track, kSr);
        benchmark::DoNotOptimize(f);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["tempo_confidence"] = f.tempo_confidence;
    // Wall milliseconds per iteration, per minute of audio.
    state.counters["ms_per_min"] = 1000.0 * wall / static_cast<double>(state.iterations()) / (seconds / 60.0);
}
BENCHMARK(BM_RhythmByLength)
    ->ArgNames({"seconds", "weak_beat"})
    ->Args({150, 0})
    ->Args({600, 0})
    ->Args({150, 1})
    ->Args({600, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
