// `render` of a ten-minute stereo 44.1 kHz mix on the streaming route, end to end through the
// engine's dispatcher: pass one (measure), pass two through the streaming chains with gain
// automation, the limiter and the writer, and the A/B pass.
// Counters: `x_realtime` (seconds of audio rendered per second of wall time), `cpu_s` (CPU
// seconds of the render) and `peak_rss_mb` (the process's high-water mark). Memory is
// bounded by the block size, not the duration: the peak should stay far below the ~210 MB
// that the decoded mix alone would take.

#include "velmora/sidecar/handlers.hpp"
#include "velmora/sidecar/startup.hpp"

#include <benchmark/benchmark.h>

#include "signals.hpp"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <numbers>
#include <random>
#include <sys/resource.h>

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 600.0;

namespace fs = std::filesystem;

// Tilted noise under 120 BPM kick pulses.
fs::path make_mix(const fs::path& dir) {
    const fs::path path = dir / "mix.wav";
    bench::write_kick_noise_track(path, kRate, kSeconds, 5, 0.45, 1.2);
    return path;
}

// A long-mix chain as the analysis proposes it, with every stateful stage in use.
velmora::Json long_mix_report() {
    return velmora::Json::parse(R"({"mode":"digital","proposed":{
        "dc_offset_removal":false,"click_repair":false,"noise_gate_floor":null,
        "eq":[{"freq":3500,"gain_db":-2.0,"q":1.4}],
        "transient_shape":{"cut_hz":150.0,"boost_db":3.0,"fast_ms":3.0,"slow_ms":80.0},
        "high_shelf":{"freq":9500.0,"gain_db":0.5},
        "hat_deesser":{"freq":3500.0,"q":3.0,"threshold_db":-12.0,"max_reduction_db":1.2,"attack_ms":2.0,"release_ms":70.0},
        "saturation_drive":0.2,"compression":{"threshold_db":-14.0,"ratio":1.8,"attack_ms":2.0,"release_ms":150.0},
        "target_lufs":-9.0,"mono_bass_hz":120,"stereo_width":1.05,
        "finish":{"body_db":1.0,"air_db":1.5,"warmth":0.2,"width":0.5},
        "haas":{"bypass":true},"ceiling":-0.5}})");
}

double cpu_seconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_RenderTenMinutes(benchmark::State& state) {
    velmora::sidecar::keep_freed_memory_for_reuse();  // as the engine's start-up does
    std::string tmpl = (fs::temp_directory_path() / "velmora-bench-render-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const fs::path dir(tmpl);
    const fs::path mix = make_mix(dir);
    ::unsetenv("CORVANE_ARTIFACT_DIR");
    const velmora::Json args = {
        {"path", mix.string()},
        {"report", long_mix_report()},
        {"output_dir", (dir / "out").string()},
        {"write_ab", true},
        {"automation", {{"points", {{{"time_seconds", 120.0}, {"gain_db", -1.5}}, {{"time_seconds", 400.0}, {"gain_db", 1.0}}}}}},
    };
    const velmora::ProgressFn quiet = [](const std::string&, std::optional<double>, std::optional<std::string>) {};

    double cpu = 0.0;
    for (auto _ : state) {
        const double before = cpu_seconds();
        benchmark::DoNotOptimize(velmora::sidecar::dispatch("render", args, quiet));
        cpu += cpu_seconds() - before;
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(dir / "out", ec);
        state.ResumeTiming();
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_RenderTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
