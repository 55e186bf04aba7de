// The streaming meter over a long stereo mix fed in blocks: speed as times real time, and
// its state size, which must not grow with the length beyond the per-100 ms series. Then
// `measure` of a two-hour file against ffmpeg's ebur128 filter (integrated loudness and true
// peak) on the same file in the same run: `ratio` is ffmpeg's wall time over ours.
#include "signals.hpp"
#include "velmora/analysis/streaming_meter.hpp"
#include "velmora/streaming/render.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>

extern char** environ;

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

// Ten and sixty minutes of audio per iteration: the rate must not fall with the length. The same few blocks are fed
// over and over so the generator's cost stays out of the measured time.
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

// Wall seconds of ffmpeg's ebur128 filter with true peak over `path`; negative when ffmpeg
// is missing or fails.
double ffmpeg_ebur128_seconds(const std::filesystem::path& path) {
    std::vector<std::string> argv = {
        "ffmpeg",          "-nostdin",          "-hide_banner", "-nostats", "-i", path.string(),
        "-filter_complex", "ebur128=peak=true", "-f",           "null",     "-"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1.0;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `measure` of a two-hour stereo 44.1 kHz 16-bit mix, then ffmpeg on the same file.
void BM_MeasureTwoHoursAgainstFfmpeg(benchmark::State& state) {
    constexpr double kSeconds = 7200.0;
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-bench-measure-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path dir(tmpl);
    const std::filesystem::path mix = dir / "mix.wav";
    bench::write_kick_noise_track(mix, static_cast<int>(kRate), kSeconds, 9, 0.45, 1.2);
    double ours = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(velmora::measure_streaming(mix).true_peak);
        ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(ours);
    }
    const double peer = ffmpeg_ebur128_seconds(mix);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.counters["x_realtime"] = kSeconds / ours;
    if (peer < 0.0) {
        state.SetLabel("ffmpeg not found or failed: no peer figure");
        return;
    }
    state.counters["ffmpeg_x_realtime"] = kSeconds / peer;
    state.counters["ratio"] = peer / ours;
}
BENCHMARK(BM_MeasureTwoHoursAgainstFfmpeg)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
