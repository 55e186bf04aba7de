// MP3 exports of a master at a rate MP3 cannot hold, on the page's two paths through the
// desktop program and the engine of this build tree: the result screen's (the engine encodes
// the master's artifact) and the publish dialog's (the desktop program writes its in-memory
// master to a temporary WAV, which the engine encodes). The written files are read by ffmpeg's
// tools and by sox, not by the engine's own reader.
#include "desktop/support/harness.hpp"
#include "desktop/support/live_harness.hpp"
#include "sidecar/spawn.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using corvane_shell::Json;
using corvane_test::LiveHarness;
using corvane_test::TempDir;
using namespace corvane_lib::sidecar;

// Sends one engine request as the page does and waits past its progress for the answer.
Json engine_answer(LiveHarness& h, const Json& request) {
    EXPECT_EQ(h.call("send_command", {{"payload", request.dump()}})["value"], nullptr);
    const std::string id = request["id"].get<std::string>();
    for (int nth = 1; nth < 200; ++nth) {
        auto e = h.wait_for_event("id", id, nth, std::chrono::seconds(120));
        if (!e) return Json{{"event", "none"}};
        if ((*e)["event"] != "progress") return *e;
    }
    return Json{{"event", "none"}};
}

std::string run(const std::vector<std::string>& argv) {
    const auto r = testsupport::run_process(argv, "");
    EXPECT_EQ(r.exit_status, 0) << argv[0] << ": " << r.err;
    return r.out;
}

// The decoded length in seconds and the sample rate, as ffmpeg decodes the whole file
// (encoder delay and padding removed), and the rate sox reads from the header.
struct Mp3Facts {
    double seconds = 0.0;
    int rate = 0;
    int sox_rate = 0;
    double rms = 0.0;
};

Mp3Facts read_mp3(const fs::path& mp3, int channels) {
    Mp3Facts f;
    f.rate = std::stoi(run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=sample_rate", "-of", "default=nw=1:nk=1", mp3.string()}));
    f.sox_rate = std::stoi(run({"/usr/bin/soxi", "-r", mp3.string()}));
    const std::string pcm = run({"/usr/bin/ffmpeg", "-v", "error", "-i", mp3.string(), "-f", "f32le", "-"});
    const std::size_t samples = pcm.size() / sizeof(float);
    f.seconds = static_cast<double>(samples) / channels / f.rate;
    double sum = 0.0;
    for (std::size_t i = 0; i < samples; ++i) {
        float x;
        std::memcpy(&x, pcm.data() + i * sizeof(float), sizeof x);
        sum += static_cast<double>(x) * x;
    }
    f.rms = samples > 0 ? std::sqrt(sum / static_cast<double>(samples)) : 0.0;
    return f;
}

TEST(Mp3Export, AMasterAt96kHzExportsAs48kHzAudioOfTheMastersLength) {
    if (!development_engine_build()) GTEST_SKIP() << "a release build starts only an installed engine";
    TempDir data, out, tmp;
    constexpr double kSeconds = 2.5;
    const fs::path wav = data.path() / "hi-res.wav";
    ASSERT_EQ(std::system(("sox -n -r 96000 -c 2 -b 24 '" + wav.string() + "' synth " + std::to_string(kSeconds) +
                           " sine 440 vol 0.3 2>/dev/null")
                              .c_str()),
              0);
    LiveHarness h(data.path(), {{kEngineOverrideVariable, ""}, {"TMPDIR", tmp.path().string()}});
    ASSERT_TRUE(h.wait_for_event("event", "ready"));

    const Json report = engine_answer(h, {{"id", "a"}, {"cmd", "analyze"}, {"args", {{"path", wav.string()}}}});
    ASSERT_EQ(report["event"], "result") << report.dump();
    const Json master = engine_answer(
        h, {{"id", "m"}, {"cmd", "master"}, {"args", {{"path", wav.string()}, {"report", report["data"]}}}});
    ASSERT_EQ(master["event"], "result") << master.dump();
    const Json state = h.call("get_audio_state")["value"];
    ASSERT_EQ(state["sample_rate"], 96000) << state.dump();
    ASSERT_TRUE(state["artifact_path"].is_string()) << state.dump();

    // The result screen: encodeDisk of the artifact. The publish dialog: the in-memory master
    // written to a temporary WAV by the desktop program, then encoded.
    const Json temp = h.call("export_mastered_temp_wav");
    ASSERT_TRUE(temp["value"].is_string()) << temp.dump();
    const struct {
        const char* flow;
        std::string src;
    } flows[] = {{"result screen", state["artifact_path"].get<std::string>()},
                 {"publish dialog", temp["value"].get<std::string>()}};
    int n = 0;
    for (const auto& f : flows) {
        SCOPED_TRACE(f.flow);
        const fs::path mp3 = out.path() / ("export" + std::to_string(++n) + ".mp3");
        const Json encoded = engine_answer(
            h, {{"id", "e" + std::to_string(n)},
                {"cmd", "encode"},
                {"args", {{"src", f.src}, {"dst", mp3.string()}, {"format", "mp3"}, {"bitrate_kbps", 320}}}});
        ASSERT_EQ(encoded["event"], "result") << encoded.dump();
        EXPECT_EQ(encoded["data"]["path"], mp3.string());
        const Mp3Facts facts = read_mp3(mp3, 2);
        EXPECT_EQ(facts.rate, 48000);
        EXPECT_EQ(facts.sox_rate, 48000);
        // Within one MP3 frame (1152 samples, 24 ms) of the master's length.
        EXPECT_NEAR(facts.seconds, kSeconds, 0.024);
        EXPECT_GT(facts.rms, 0.05);  // the tone, not silence
    }
    EXPECT_EQ(h.finish(), 0);
}

}  // namespace
