// Audio file access: exporting a five-minute stereo mix and measuring its true peak.
//
// The source (5 min, stereo, 44.1 kHz, 24-bit WAV) is written once into a private temporary
// folder; each run encodes it to FLAC or MP3 through the `encode` handler, or measures the
// true peak of the decoded buffer (4x oversampling).

#include "velmora/dsp/levels.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/sidecar/file_handlers.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 44100;
// The cast comes before the multiplication, so the product, 44100 * 300 = 13,230,000 frames, is
// computed as size_t. The benchmarks' counters repeat the 300 seconds as a literal, so a change of
// length must reach them too.
constexpr std::size_t kFrames = static_cast<std::size_t>(kRate) * 300;

// The fixed seed gives the same samples on each run of a build. The tones differ per channel and
// sum to at most 0.6, leaving room for the noise below full scale.
velmora::FloatBuffer make_mix() {
    velmora::FloatBuffer b(kFrames, 2);
    std::mt19937 gen(5);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t f = 0; f < kFrames; ++f) {
        const double t = static_cast<double>(f) / kRate;
        b(f, 0) =
            static_cast<float>(0.4 * std::sin(2 * M_PI * 110 * t) + 0.2 * std::sin(2 * M_PI * 1760 * t)) + noise(gen);
        b(f, 1) =
            static_cast<float>(0.4 * std::sin(2 * M_PI * 164.8 * t) + 0.2 * std::sin(2 * M_PI * 2637 * t)) + noise(gen);
    }
    return b;
}

struct Workspace {
    fs::path dir;
    fs::path source;
    velmora::FloatBuffer mix;
    Workspace() : mix(make_mix()) {
        // mkdtemp overwrites the trailing X's in place, so it needs a writable string, which then
        // holds the real folder name.
        std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        source = dir / "mix.wav";
        velmora::WriteOptions opt;
        opt.bit_depth = 24;
        velmora::write_audio(source, mix, kRate, opt);
    }
    ~Workspace() {
        // With an error code, a failed deletion is ignored instead of throwing out of the
        // destructor, which would end the process.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built on the first call, which each benchmark makes before its timed loop, and destroyed at
// normal exit.
Workspace& workspace() {
    static Workspace w;
    return w;
}

void BM_EncodeFlac(benchmark::State& state) {
    Workspace& w = workspace();
    const velmora::Json args = {{"src", w.source.string()}, {"dst", (w.dir / "out.flac").string()}, {"format", "flac"}};
    for (auto _ : state) benchmark::DoNotOptimize(velmora::sidecar::encode(args, nullptr));
    // The library divides this total by CPU time, as the registration lacks UseRealTime: two
    // iterations in 3 s give 600 / 3 = 200.
    state.counters["audio_s_per_s"] =
        benchmark::Counter(300.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EncodeMp3(benchmark::State& state) {
    Workspace& w = workspace();
    const velmora::Json args = {
        {"src", w.source.string()}, {"dst", (w.dir / "out.mp3").string()}, {"format", "mp3"}, {"bitrate_kbps", 320}};
    for (auto _ : state) benchmark::DoNotOptimize(velmora::sidecar::encode(args, nullptr));
    state.counters["audio_s_per_s"] =
        benchmark::Counter(300.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TruePeak(benchmark::State& state) {
    // Measures the generated floats directly, not the WAV read back.
    const velmora::FloatBuffer& mix = workspace().mix;
    for (auto _ : state) benchmark::DoNotOptimize(velmora::measure_true_peak(mix, kRate));
    state.counters["audio_s_per_s"] =
        benchmark::Counter(300.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_EncodeFlac)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_EncodeMp3)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TruePeak)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
