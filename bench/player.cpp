// The player's heavy steps on a five-minute stereo track: whole-file decoding with the
// waveform peaks, resampling to the stream rate, and the audio thread's rendering; and loading
// two one-hour lanes through the load command, with its time beside libsndfile's plain read of
// the same files and its peak memory beside the size of the lanes it installs.
#include "audio_state/state.hpp"
#include "player/commands.hpp"
#include "player/control.hpp"
#include "player/decode.hpp"
#include "player/lanes.hpp"
#include "player/resample.hpp"

#include <benchmark/benchmark.h>

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace player = corvane_lib::player;

constexpr int kRate = 44100;
constexpr std::size_t kFrames = 5 * 60 * kRate;

std::vector<float> track() {
    std::vector<float> s(kFrames * 2);
    for (std::size_t k = 0; k < kFrames; ++k) {
        float v = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(k) / kRate));
        s[2 * k] = v;
        s[2 * k + 1] = -v;
    }
    return s;
}

/// A five-minute 16-bit WAV in the temporary folder, written once per run.
const std::string& wav_path() {
    static const std::string path = [] {
        std::string p =
            (std::filesystem::temp_directory_path() / ("corvane-bench-player-" + std::to_string(getpid()) + ".wav"))
                .string();
        SF_INFO info{};
        info.channels = 2;
        info.samplerate = kRate;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
        auto s = track();
        sf_writef_float(f, s.data(), static_cast<sf_count_t>(kFrames));
        sf_close(f);
        std::atexit([] { std::filesystem::remove(wav_path()); });
        return p;
    }();
    return path;
}

void BM_DecodeAndPeaks5MinWav(benchmark::State& state) {
    const auto& path = wav_path();
    for (auto _ : state) {
        auto r = player::decode_audio_file(path);
        auto& lane = std::get<player::LaneBuffer>(r);
        benchmark::DoNotOptimize(player::compute_peaks(lane));
    }
}
BENCHMARK(BM_DecodeAndPeaks5MinWav)->Unit(benchmark::kMillisecond);

void BM_Resample5MinTo48k(benchmark::State& state) {
    auto lane = player::make_lane(track(), kRate, 2);
    for (auto _ : state) benchmark::DoNotOptimize(player::resample_lane(lane, 48000));
}
BENCHMARK(BM_Resample5MinTo48k)->Unit(benchmark::kMillisecond);

void BM_LanesSourceOneSecond(benchmark::State& state) {
    auto lanes = std::make_shared<player::LaneControl>();
    auto pending = std::make_shared<player::PendingLanes>(kRate, 2);
    auto retired = std::make_shared<player::lanes::RetiredSlots>();
    auto diagnostics = std::make_shared<player::DiagnosticRing>();
    player::lanes::LanesSource source(retired, lanes, pending, diagnostics, kRate, 2);
    auto lane = player::make_lane(track(), kRate, 2);
    player::install_pending(*lanes, *pending, lane, lane, 0);
    lanes->looping = true;
    lanes->playing = true;
    // One second in the output layer's blocks of 2048 frames, as the audio thread renders it.
    std::vector<float> block(2 * 2048);
    for (auto _ : state) {
        for (int done = 0; done < kRate; done += 2048) {
            std::fill(block.begin(), block.end(), 0.0f);
            source.render_add(block.data(), 2048);
        }
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_LanesSourceOneSecond)->Unit(benchmark::kMicrosecond);

// ---- loading two one-hour lanes through the load command ----

constexpr std::size_t kHourFrames = 3600 * static_cast<std::size_t>(kRate);

/// A one-hour 16-bit WAV (a slow sweep, so no two blocks are alike), written once per run.
const std::string& hour_wav(int which) {
    static std::string paths[2];
    std::string& p = paths[which];
    if (p.empty()) {
        p = (std::filesystem::temp_directory_path() /
             ("corvane-bench-hour-" + std::to_string(getpid()) + "-" + std::to_string(which) + ".wav"))
                .string();
        SF_INFO info{};
        info.channels = 2;
        info.samplerate = kRate;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
        std::vector<float> block(2 * 65536);
        double phase = 0.0;
        for (std::size_t done = 0; done < kHourFrames;) {
            const std::size_t n = std::min<std::size_t>(65536, kHourFrames - done);
            for (std::size_t k = 0; k < n; ++k) {
                phase +=
                    2 * M_PI * (200.0 + 1800.0 * static_cast<double>(done + k) / kHourFrames + 50.0 * which) / kRate;
                block[2 * k] = static_cast<float>(0.4 * std::sin(phase));
                block[2 * k + 1] = static_cast<float>(0.4 * std::cos(phase));
            }
            sf_writef_float(f, block.data(), static_cast<sf_count_t>(n));
            done += n;
        }
        sf_close(f);
    }
    return p;
}

void remove_hour_wavs() {
    for (int i = 0; i < 2; ++i) std::filesystem::remove(hour_wav(i));
}

std::uint64_t status_bytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
    return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

/// One player for the whole run, on SDL's dummy output unless another driver is asked for.
player::PlayerState& bench_player() {
    static std::shared_ptr<player::PlayerState> state = [] {
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        return player::PlayerState::create();
    }();
    return *state;
}

/// Unloads and waits until the engine thread has freed what the audio thread handed back: the
/// resident size stops falling (on a busy machine that takes a while).
void unload_all(player::PlayerState& state) {
    player::unload_lanes(state);
    std::uint64_t last = status_bytes("VmRSS");
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::uint64_t now = status_bytes("VmRSS");
        if (now + (1u << 20) >= last) break;
        last = now;
    }
}

/// Waits until the engine thread has handled everything sent so far.
void settle(player::PlayerState& p) {
    auto done = std::make_shared<std::promise<void>>();
    auto handled = done->get_future();
    auto once = std::make_shared<std::once_flag>();
    p.send(player::WatchPosition{
        [done, once](const corvane_shell::Json&) { std::call_once(*once, [&] { done->set_value(); }); },
        [](const std::string&, const corvane_shell::Json&) {}});
    handled.wait();
}

/// What the peer does for the same files: libsndfile reads each whole file into one buffer
/// sized from its header. Seconds.
double peer_load_seconds() {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
        SF_INFO info{};
        SNDFILE* f = sf_open(hour_wav(i).c_str(), SFM_READ, &info);
        std::vector<float> all(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
        sf_readf_float(f, all.data(), info.frames);
        sf_close(f);
        benchmark::DoNotOptimize(all.data());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// Loads the two hour lanes with the stream open at `stream_rate` (opened first with a short
/// lane at that rate), after `before` (none, or the hour lanes themselves: a reload). Reports
/// the load's time beside the peer's, and the peak resident memory above the player without
/// lanes beside the size of the lanes it installs.
void load_hour_lanes(benchmark::State& state, std::uint32_t stream_rate, bool reload) {
    auto& p = bench_player();
    corvane_lib::audio_state::AudioBufferState store;
    unload_all(p);
    const std::uint64_t base = status_bytes("VmRSS");
    if (stream_rate != kRate) {
        auto short_path =
            (std::filesystem::temp_directory_path() / ("corvane-bench-short-" + std::to_string(getpid()) + ".wav"))
                .string();
        SF_INFO info{};
        info.channels = 2;
        info.samplerate = static_cast<int>(stream_rate);
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(short_path.c_str(), SFM_WRITE, &info);
        std::vector<float> s(2 * 4800, 0.1f);
        sf_writef_float(f, s.data(), 4800);
        sf_close(f);
        player::load_lanes(short_path, player::MasteredPath{short_path}, p, store);
        std::filesystem::remove(short_path);
    }
    if (reload) player::load_lanes(hour_wav(0), player::MasteredPath{hour_wav(1)}, p, store);
    double seconds = 0.0;
    std::uint64_t peak = 0;
    std::uint64_t installed = 0;
    for (auto _ : state) {
        reset_peak();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = player::load_lanes(hour_wav(0), player::MasteredPath{hour_wav(1)}, p, store);
        settle(p);  // the engine thread's part of the load (any resampling) belongs to it
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        peak = status_bytes("VmHWM");
        const auto* loaded = std::get_if<player::LoadResult>(&r);
        if (!loaded || loaded->error_a || loaded->error_b) state.SkipWithError("the hour lanes did not load");
        const std::uint64_t rate = p.lanes->stream_rate.load();
        installed = 2 * static_cast<std::uint64_t>(std::ceil(3600.0 * static_cast<double>(rate))) * 2 * sizeof(float);
    }
    const double peer = peer_load_seconds();
    const double mb = 1024.0 * 1024.0;
    state.counters["load_s"] = seconds;
    state.counters["peer_load_s"] = peer;
    state.counters["time_vs_peer"] = seconds / peer;
    state.counters["peak_MB"] = static_cast<double>(peak - std::min(peak, base)) / mb;
    state.counters["lanes_MB"] = static_cast<double>(installed) / mb;
    state.counters["peak_vs_lanes"] = static_cast<double>(peak - std::min(peak, base)) / static_cast<double>(installed);
    unload_all(p);
}

void BM_LoadTwoHourLanes(benchmark::State& state) { load_hour_lanes(state, kRate, false); }
BENCHMARK(BM_LoadTwoHourLanes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReloadTwoHourLanes(benchmark::State& state) { load_hour_lanes(state, kRate, true); }
BENCHMARK(BM_ReloadTwoHourLanes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadTwoHourLanesAtAnotherStreamRate(benchmark::State& state) { load_hour_lanes(state, 48000, false); }
BENCHMARK(BM_LoadTwoHourLanesAtAnotherStreamRate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove_hour_wavs();
    return 0;
}
