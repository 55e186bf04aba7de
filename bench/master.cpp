// `master` of a five-minute stereo 44.1 kHz track, end to end through the engine's
// dispatcher: decode, the whole chain with a typical proposal, the artifact write and the
// result line with its base64 samples written to a discarding stream.
// Counters: `x_realtime` (seconds of audio mastered per second of wall time),
// `cpu_x_realtime` (per second of CPU time of every thread of the process, the one-core goal:
// at least 30; steadier than wall time on a busy machine) and `peak_rss_mb` (the process's
// high-water mark; goal under 1024).

#include "signals.hpp"
#include "velmora/core/fresh_memory.hpp"
#include "velmora/sidecar/handlers.hpp"
#include "velmora/sidecar/protocol.hpp"
#include "velmora/sidecar/startup.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <ostream>
#include <random>
#include <streambuf>

namespace {

constexpr double kSeconds = 300.0;

namespace fs = std::filesystem;

// Pink-ish noise (a one-pole tilt of white noise) under 120 BPM kick pulses, about -16 LUFS.
// VELMORA_BENCH_RATE sets its sample rate (44100 when unset), to profile the stages at 96 kHz.
fs::path make_track(const fs::path& dir) {
    const fs::path path = dir / "track.wav";
    const char* rate = std::getenv("VELMORA_BENCH_RATE");
    bench::write_kick_noise_track(path, rate != nullptr ? std::atoi(rate) : 44100, kSeconds, 11, 0.5, 1.4);
    return path;
}

// Counts what is written and keeps nothing.
class NullBuffer : public std::streambuf {
public:
    std::size_t written = 0;

protected:
    int_type overflow(int_type c) override {
        ++written;
        return c;
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        written += static_cast<std::size_t>(n);
        return n;
    }
};

void BM_MasterFiveMinutes(benchmark::State& state) {
    velmora::keep_freed_memory_for_reuse();  // as the engine's start-up does
    std::string tmpl = (fs::temp_directory_path() / "velmora-bench-master-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const fs::path dir(tmpl);
    const fs::path track = make_track(dir);
    ::setenv("CORVANE_ARTIFACT_DIR", (dir / "artifacts").c_str(), 1);
    const velmora::Json args = {{"path", track.string()}, {"report", bench::typical_master_report()}};
    auto cpu_seconds = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    // With VELMORA_BENCH_STAGES set, each progress report prints the wall and CPU seconds
    // since the previous one: the time of every stage of the chain, on stderr.
    const bool stages = std::getenv("VELMORA_BENCH_STAGES") != nullptr;
    auto wall_seconds = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    double last_wall = wall_seconds(), last_cpu = cpu_seconds();
    std::string last_stage = "start";
    auto stage_line = [&](const std::string& next) {
        const double w = wall_seconds(), c = cpu_seconds();
        std::fprintf(stderr, "stage %-14s wall %7.3f s  cpu %7.3f s\n", last_stage.c_str(), w - last_wall,
                     c - last_cpu);
        last_wall = w, last_cpu = c, last_stage = next;
    };
    const velmora::ProgressFn quiet = [&](const std::string& stage, std::optional<double>, std::optional<std::string>) {
        if (stages && stage != last_stage) stage_line(stage);
    };
    std::size_t line_bytes = 0;
    double cpu = 0.0;
    for (auto _ : state) {
        if (stages) stage_line("start");
        const double cpu_start = cpu_seconds();
        auto reply = velmora::sidecar::dispatch_reply("master", args, quiet);
        if (stages) stage_line("result line");
        const auto parts = velmora::sidecar::encode_result_around("1", reply.data, reply.streamed->key);
        NullBuffer sink;
        std::ostream out(&sink);
        out << parts.head;
        reply.streamed->write(out);
        out << parts.tail;
        line_bytes = sink.written;
        if (stages) stage_line("start");
        cpu += cpu_seconds() - cpu_start;
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cpu_x_realtime"] = cpu > 0.0 ? kSeconds * static_cast<double>(state.iterations()) / cpu : 0.0;
    state.counters["cpu_s"] = cpu;
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["line_mb"] = static_cast<double>(line_bytes) / 1e6;
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_MasterFiveMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// Runs with the engine's own allocator set-up, which its start-up makes before any command.
int main(int argc, char** argv) {
    velmora::sidecar::restart_with_huge_page_heap(argc, argv);
    velmora::keep_freed_memory_for_reuse();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
