// `render` of long stereo 44.1 kHz mixes on the streaming route, end to end through the
// engine's dispatcher: pass one (measure), the chain with gain automation, the loudness
// setting, the limited 24-bit master and the A/B copy.
// Counters: `x_realtime` (seconds of audio rendered per second of wall time), `cpu_s` (CPU
// seconds of the render) and `peak_rss_mb` (the high-water mark of a child process that did
// nothing but this one render, so each length gets its own figure). Memory is bounded by the
// block size, not the duration: the figure must not grow from 30 to 120 minutes.
//
// `BM_RenderProposedChain` renders a long mix as the page does: the `velmora-sidecar` program
// analyses and measures it, then a fresh one renders it with the chain that analysis proposed
// (every stage it switches on), the measurements and the A/B copy; its peak memory is that
// engine process's alone (goal: at most 64 MiB). Beside it, ffmpeg's two-pass loudnorm of the
// same file in the same run (`ffmpeg_s`, `ffmpeg_rss_mb`, `time_ratio` = ours / ffmpeg's).

#include "child_run.hpp"
#include "programs.hpp"
#include "signals.hpp"
#include "velmora/core/fresh_memory.hpp"
#include "velmora/sidecar/handlers.hpp"
#include "velmora/sidecar/startup.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace {

constexpr int kRate = 44100;

namespace fs = std::filesystem;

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

// One render in a child process of its own, so its peak RSS is this render's alone.
bench::Run render_in_child(const fs::path& mix, const fs::path& out, double seconds) {
    std::fflush(nullptr);  // or the child would print the parent's pending lines again
    const double t0 = bench::now();
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        velmora::keep_freed_memory_for_reuse();  // as the engine's start-up does
        ::unsetenv("CORVANE_ARTIFACT_DIR");
        const velmora::Json args = {
            {"path", mix.string()},
            {"report", long_mix_report()},
            {"output_dir", out.string()},
            {"write_ab", true},
            {"bit_depth", 24},
            {"automation",
             {{"points",
               {{{"time_seconds", seconds * 0.2}, {"gain_db", -1.5}},
                {{"time_seconds", seconds * 0.6}, {"gain_db", 1.0}}}}}},
        };
        const velmora::ProgressFn quiet = [](const std::string&, std::optional<double>, std::optional<std::string>) {};
        int status = 0;
        try {
            velmora::sidecar::dispatch("render", args, quiet);
        } catch (...) {
            status = 1;
        }
        ::_exit(status);
    }
    return bench::waited(pid, t0);
}

// Renders `minutes` of tilted noise under kicks.
void BM_RenderLongMix(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0)) * 60.0;
    std::string tmpl = (fs::temp_directory_path() / "velmora-bench-render-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const fs::path dir(tmpl);
    const fs::path mix = dir / "mix.wav";
    bench::write_kick_noise_track(mix, kRate, seconds, 5, 0.45, 1.2);
    bench::Run figures;
    for (auto _ : state) {
        figures = render_in_child(mix, dir / "out", seconds);
        state.SetIterationTime(figures.seconds);
        std::error_code ec;
        fs::remove_all(dir / "out", ec);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!figures.ok) {
        state.SkipWithError("the render failed");
        return;
    }
    state.counters["x_realtime"] = seconds / figures.seconds;
    state.counters["cpu_s"] = figures.cpu_s;
    state.counters["peak_rss_mb"] = figures.peak_mib;
}
BENCHMARK(BM_RenderLongMix)->Arg(30)->Arg(60)->Arg(120)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

#ifdef VELMORA_SIDECAR_EXE
// The analysis report and measurements of `mix` from one engine process, then its render in a
// fresh one, as the page sends it; the render's engine process measured.
bench::Run render_as_the_page_does(const fs::path& mix, const fs::path& out) {
    velmora::Json report, measurements;
    {
        bench::Sidecar engine(VELMORA_SIDECAR_EXE);
        report = engine.request("analyze", {{"path", mix.string()}});
        measurements = engine.request("measure", {{"path", mix.string()}});
    }
    if (!report.is_object() || !measurements.is_object()) return {};
    // The page leaves out the suggestions and the 100 ms series, which the render does not read.
    measurements.erase("level_change_suggestions");
    measurements.erase("short_term");
    bench::Sidecar engine(VELMORA_SIDECAR_EXE);
    const velmora::Json result = engine.request("render", {{"path", mix.string()},
                                                           {"report", report},
                                                           {"output_dir", out.string()},
                                                           {"measurements", measurements},
                                                           {"write_ab", true},
                                                           {"bit_depth", 24}});
    bench::Run run = engine.finish();
    run.ok = run.ok && result.is_object();
    return run;
}

void BM_RenderProposedChain(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0)) * 60.0;
    std::string tmpl = (fs::temp_directory_path() / "velmora-bench-render-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const fs::path dir(tmpl);
    const fs::path mix = dir / "mix.wav";
    bench::write_kick_noise_track(mix, kRate, seconds, 7, 0.45, 1.2);
    bench::Run figures;
    for (auto _ : state) {
        figures = render_as_the_page_does(mix, dir / "out");
        state.SetIterationTime(figures.seconds);
        std::error_code ec;
        fs::remove_all(dir / "out", ec);
    }
    std::optional<bench::Run> peer;
    if (figures.ok && bench::have("ffmpeg")) peer = bench::ffmpeg_loudnorm_two_pass(mix, dir / "loudnorm.wav", kRate);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!figures.ok) {
        state.SkipWithError("the render failed");
        return;
    }
    state.counters["x_realtime"] = seconds / figures.seconds;
    state.counters["cpu_s"] = figures.cpu_s;
    state.counters["peak_rss_mb"] = figures.peak_mib;
    if (peer && peer->ok) {
        state.counters["ffmpeg_s"] = peer->seconds;
        state.counters["ffmpeg_rss_mb"] = peer->peak_mib;
        state.counters["time_ratio"] = figures.seconds / peer->seconds;
    }
}
BENCHMARK(BM_RenderProposedChain)->Arg(30)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
#endif

}  // namespace

BENCHMARK_MAIN();
