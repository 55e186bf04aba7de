// The two measuring commands on files on disk: the analysis of a 5-minute stereo track at
// 44.1 kHz (goal: at least 100x real time on one core) and the measurement of long mixes
// (goal: memory independent of length, under 150 MB).
//
// peak_rss_mb is the process's peak resident size so far (getrusage), so the measurements
// run first, shortest first: equal figures for 10 and 60 minutes mean memory does not grow
// with length. The analysis runs after them and shows its own, larger working set.

#include "signals.hpp"
#include "velmora/analysis/track_analysis.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/streaming/render.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 44100;

double peak_rss_mb() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// A private folder for the generated files, removed at exit.
class Scratch {
public:
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

// A 124 BPM groove (kick on the beat, noise hats on the off-beats, a sustained chord),
// written block by block as 16-bit stereo WAV so that even an hour never sits in memory.
fs::path make_track(double seconds) {
    const fs::path path = scratch().path() / ("groove_" + std::to_string(static_cast<int>(seconds)) + ".wav");
    if (fs::exists(path)) return path;
    const auto frames = static_cast<std::int64_t>(seconds * kRate);
    velmora::AudioBlockWriter writer(path, kRate, 2, 16, false, frames);
    std::uint32_t noise = 12345u;
    constexpr std::int64_t kBlock = 65536;
    for (std::int64_t start = 0; start < frames; start += kBlock) {
        const auto n = static_cast<std::size_t>(std::min(kBlock, frames - start));
        velmora::FloatBuffer block(n, 2);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(start + static_cast<std::int64_t>(i)) / kRate;
            const double v = bench::groove_sample(t, noise);
            block(i, 0) = static_cast<float>(v);
            block(i, 1) = static_cast<float>(0.9 * v);
        }
        writer.write(block);
    }
    writer.close();
    return path;
}

void BM_MeasureMinutes(benchmark::State& state) {
    const double seconds = 60.0 * static_cast<double>(state.range(0));
    const fs::path path = make_track(seconds);
    std::size_t envelope = 0;
    for (auto _ : state) {
        const auto m = velmora::measure_streaming(path);
        envelope = m.envelope.size();
        benchmark::DoNotOptimize(m);
    }
    state.counters["envelope_points"] = static_cast<double>(envelope);
    state.counters["peak_rss_mb"] = peak_rss_mb();
    state.counters["x_realtime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MeasureMinutes)->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnalyzeTrack5Min(benchmark::State& state) {
    constexpr double kSeconds = 300.0;
    const fs::path path = make_track(kSeconds);
    double bpm = 0.0;
    for (auto _ : state) {
        const velmora::Json report = velmora::analyzer::analyze_track(path);
        bpm = report["rhythm"]["bpm"].get<double>();
        benchmark::DoNotOptimize(report);
    }
    state.counters["bpm"] = bpm;
    state.counters["peak_rss_mb"] = peak_rss_mb();
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalyzeTrack5Min)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
