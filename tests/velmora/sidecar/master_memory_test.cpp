// The memory policy on the user's own path: `master` through the real engine process, with
// the report `analyze` made for the file and every stage of the chain switched on, holds at
// most DEFAULT_SCRATCH_MULTIPLIER decoded sizes at its peak (the result line with its samples
// sent, the artifact written).
//
// The fixture is three minutes of stereo 44.1 kHz (61 MiB decoded): long enough that what a
// command holds whatever the length (the workers' heaps and scratch, some tens of MiB) stays a
// small part of the figure, short enough that the test takes seconds. The idle engine's resident
// size, read just before the request, is subtracted: code, libraries and FFT plans are no part of
// the chain's buffers.
#include "support/sanitizers.hpp"
#include "velmora/core/memory_policy.hpp"
#include "velmora/io/audio_fixtures.hpp"
#include "velmora/sidecar/every_stage.hpp"
#include "velmora/sidecar/live_engine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace fs = std::filesystem;
using velmora::Json;
using velmora::testing::LiveEngine;
using velmora::testing::request;
using velmora::testing::switch_every_stage_on;
using velmora::testing::TempDir;

namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 180;

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM"); -1 when absent.
double status_mib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;  // kB
    return -1.0;
}

}  // namespace

TEST(MasterMemory, EveryStageOnStaysWithinThePolicyThroughTheEngine) {
    if (testsupport::kUnderAddressSanitizer) GTEST_SKIP() << "peak memory is not the engine's under AddressSanitizer";
    TempDir dir;
    const fs::path track = dir / "club.wav";
    ASSERT_EQ(std::system(("sox -n -r " + std::to_string(kRate) + " -b 24 -c 2 " + track.string() + " synth " +
                           std::to_string(kSeconds) + " pinknoise pinknoise vol 0.3 2>/dev/null")
                              .c_str()),
              0);
    fs::create_directories(dir / "tmp");
    LiveEngine engine({{"TMPDIR", (dir / "tmp").string()}, {"CORVANE_ARTIFACT_DIR", (dir / "artifacts").string()}});
    ASSERT_TRUE(engine.ready());

    const auto analysed = engine.ask(request(
        "a", "analyze", {{"path", track.string()}, {"mode", "digital"}, {"style", "neutral"}, {"target_lufs", -9.0}}));
    ASSERT_TRUE(analysed && (*analysed)["event"] == "result") << (analysed ? analysed->dump() : "no answer");
    Json report = (*analysed)["data"];
    switch_every_stage_on(report["proposed"]);
    report["proposed"]["target_lufs"] = -9.0;  // as the page sends its chosen target and ceiling
    report["proposed"]["ceiling"] = -0.5;

    // The peak from here on is the master's: the high-water mark starts again from the idle size
    // (where the kernel lets it; otherwise the analysis's lower peak stays below it anyway).
    { std::ofstream(("/proc/" + std::to_string(engine.pid()) + "/clear_refs").c_str()) << "5"; }
    const double idle = status_mib(engine.pid(), "VmRSS");
    const auto mastered = engine.ask(request("m", "master",
                                             {{"path", track.string()},
                                              {"report", report},
                                              {"target_lufs", -9.0},
                                              {"write_ab", false},
                                              {"overwrite", false},
                                              {"normalize", true}}),
                                     600);
    const double peak = status_mib(engine.pid(), "VmHWM");
    ASSERT_TRUE(mastered && (*mastered)["event"] == "result") << (mastered ? mastered->dump().substr(0, 400) : "none");
    const Json& data = (*mastered)["data"];
    EXPECT_EQ(data["frames"], kSeconds * kRate);
    EXPECT_FALSE(data["audio_b64"].get<std::string>().empty());
    EXPECT_TRUE(fs::exists(data["output_path"].get<std::string>()));
    // Every stage ran: the log names the ones that make whole-track copies when done naively.
    const std::string log = data["processing_log"].dump();
    for (const char* step : {"Haas", "Console saturation", "Parallel mid-range blend", "Density push", "Finish Width"})
        EXPECT_NE(log.find(step), std::string::npos) << step;

    const double decoded = kSeconds * kRate * 2 * velmora::DECODED_SAMPLE_BYTES / (1024.0 * 1024.0);
    ASSERT_GT(idle, 0.0);
    EXPECT_LE((peak - idle) / decoded, velmora::DEFAULT_SCRATCH_MULTIPLIER)
        << "peak " << peak << " MiB, idle " << idle << " MiB, decoded " << decoded << " MiB";
}
