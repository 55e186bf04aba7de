// The player's heavy steps on a five-minute stereo track: whole-file decoding with the
// waveform peaks, resampling to the stream rate, and the audio thread's per-sample work.
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "player/control.hpp"
#include "player/decode.hpp"
#include "player/lanes.hpp"
#include "player/resample.hpp"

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
    std::string p = (std::filesystem::temp_directory_path() / ("corvane-bench-player-" + std::to_string(getpid()) + ".wav")).string();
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
  // Past the first frames, whose diagnostics would dominate.
  lanes->playing = true;
  for (int i = 0; i < 16; ++i) source.next();
  for (auto _ : state) {
    float sum = 0.0f;
    for (int i = 0; i < 2 * kRate; ++i) sum += *source.next();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_LanesSourceOneSecond)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
