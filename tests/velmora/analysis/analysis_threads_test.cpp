// The analysis report does not depend on how many threads the engine may use: the real engine
// analyses the same files with one thread and with every thread, and both result lines match
// to the last character.
#include "support/subprocess.hpp"
#include "velmora/analysis/synth.hpp"
#include "velmora/core/json.hpp"
#include "velmora/io/audio_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <sstream>
#include <string>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_fixture;

constexpr int kFloatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
constexpr double kSr = 44100.0;

// A drum groove: a clear beat, so the beat tracker's tempo stands.
FloatBuffer groove(double seconds) {
    const std::vector<float> mono = test_synth::drum_groove(124.0, seconds, kSr);
    FloatBuffer out(mono.size(), 2);
    for (std::size_t f = 0; f < mono.size(); ++f) {
        out(f, 0) = 0.5f * mono[f];
        out(f, 1) = 0.45f * mono[f];
    }
    return out;
}

// Loud low-passed noise over soft kicks: the beat is weak, so the pulse fallback runs too.
FloatBuffer kicks_in_noise(double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * kSr);
    FloatBuffer out(frames, 2);
    std::mt19937 rng(7);
    std::normal_distribution<double> white(0.0, 1.0);
    double tilt[2] = {0.0, 0.0};
    for (std::size_t f = 0; f < frames; ++f) {
        const double beat = std::fmod(static_cast<double>(f) / kSr, 0.5);
        const double kick = 0.3 * std::exp(-beat * 18.0) *
                            std::sin(2.0 * std::numbers::pi * (50.0 + 80.0 * std::exp(-beat * 30.0)) * beat);
        for (std::size_t c = 0; c < 2; ++c) {
            tilt[c] = 0.97 * tilt[c] + 0.03 * white(rng);
            out(f, c) = static_cast<float>(1.4 * tilt[c] + kick);
        }
    }
    return out;
}

// The result line of one `analyze` over the line protocol, with at most `threads` threads.
std::string analyze_with(const fs::path& file, const std::string& threads) {
    const std::string request =
        Json{{"id", "a"}, {"cmd", "analyze"}, {"args", Json{{"path", file.string()}}}}.dump() + "\n";
    const auto r = testsupport::run_process({VELMORA_SIDECAR_EXE}, request,
                                            {{"TMPDIR", file.parent_path().string()}, {"VELMORA_THREADS", threads}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string last;
    for (std::string line; std::getline(lines, line);) last = line;
    return last;
}

TEST(AnalysisThreads, OneThreadAndEveryThreadGiveTheSameReport) {
    TempDir dir;
    struct Case {
        const char* name;
        FloatBuffer audio;
        bool weak_beat;
    };
    // Long enough for many blocks of every parallel loop (several thousand envelope frames).
    const Case cases[] = {{"groove.wav", groove(45.0), false}, {"noise.wav", kicks_in_noise(45.0), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_fixture(dir / c.name, kFloatWav, c.audio);
        const std::string one = analyze_with(dir / c.name, "1");
        const std::string many = analyze_with(dir / c.name, "64");
        const Json report = Json::parse(one);
        ASSERT_EQ(report["event"], "result") << one;
        EXPECT_GT(report["data"]["rhythm"]["bpm"].get<double>(), 0.0);
        // The weak beat takes the pulse fallback (confidence below 0.4), the groove does not.
        EXPECT_EQ(report["data"]["rhythm"]["tempo_confidence"].get<double>() < 0.4, c.weak_beat) << one;
        EXPECT_EQ(one, many);
    }
}

}  // namespace
}  // namespace velmora
