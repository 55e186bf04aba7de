// The streaming render against the full-buffer master on files both routes accept, measured
// on the written files by libebur128: the same loudness, on target whenever the full-buffer
// master reaches it, the same words when neither can, a reported true peak that reads like
// libebur128's and a ceiling that holds on it.

#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/mastering/fixtures.hpp"
#include "velmora/mastering/master_track.hpp"
#include "velmora/processors/limiter.hpp"
#include "velmora/sidecar/live_engine.hpp"
#include "velmora/streaming/loudness_fixtures.hpp"
#include "velmora/streaming/render.hpp"

#include <gtest/gtest.h>

#ifdef HAVE_EBUR128

#include "support/reference_meter.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <regex>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

using Meter = testsupport::ReferenceReading;

Meter ebur128_measure(const fs::path& path) {
    const auto [audio, rate] = read_audio(path);
    return testsupport::reference_reading(audio.data(), audio.frames(), static_cast<unsigned>(audio.channels()),
                                          static_cast<unsigned long>(rate));
}

// A logarithmic sweep from 40 Hz to 16 kHz at -12 dBFS, the same on every channel.
FloatBuffer sweep(double seconds, std::size_t channels, int rate) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    FloatBuffer b(n, channels);
    const double k = std::log(16000.0 / 40.0);
    for (std::size_t f = 0; f < n; ++f) {
        const double t = static_cast<double>(f) / rate;
        const double phase = 2.0 * std::numbers::pi * 40.0 * seconds / k * (std::exp(t / seconds * k) - 1.0);
        for (std::size_t c = 0; c < channels; ++c) b(f, c) = static_cast<float>(0.25 * std::sin(phase));
    }
    return b;
}

// Loud pink noise with kicks hard-clipped at full scale: peaks everywhere, little crest.
FloatBuffer clipped(double seconds, int rate) {
    FloatBuffer b = testing::pink_with_kicks(seconds, 2, 2.5, rate);
    for (float& s : b.samples()) s = std::clamp(s, -1.0F, 1.0F);
    return b;
}

// Loud pink noise with kicks already brick-wall limited to -0.3 dBTP, as a finished master is.
FloatBuffer limited(double seconds, int rate) {
    return processors::limit_true_peak(testing::pink_with_kicks(seconds, 2, 2.0, rate), std::pow(10.0, -0.3 / 20.0),
                                       rate)
        .audio;
}

struct Case {
    const char* name;
    int rate;
    std::function<FloatBuffer(int)> make;
    double target_lufs;
};

TEST(RenderLoudness, LandsWhereTheFullBufferMasterLands) {
    const Case cases[] = {
        {"sweep", 44100, [](int r) { return sweep(12.0, 2, r); }, -8.0},
        {"pink noise with kicks", 44100, [](int r) { return testing::pink_with_kicks(12.0, 2, 0.3, r); }, -8.0},
        {"mono pink noise with kicks", 44100, [](int r) { return testing::pink_with_kicks(12.0, 1, 0.3, r); }, -8.0},
        {"48 kHz", 48000, [](int r) { return testing::pink_with_kicks(12.0, 2, 0.3, r); }, -9.0},
        {"96 kHz", 96000, [](int r) { return testing::pink_with_kicks(8.0, 2, 0.3, r); }, -9.0},
        {"quiet tones", 44100, [](int r) { return testing::tones(12.0, 2, r); }, -9.0},
        {"quiet source far below a loud target", 44100,
         [](int r) { return testing::pink_with_kicks(12.0, 2, 0.02, r); }, -6.0},
        {"clipped source", 44100, [](int r) { return clipped(12.0, r); }, -8.0},
        {"limited source", 44100, [](int r) { return limited(12.0, r); }, -8.0},
        {"limited source, 96 kHz", 96000, [](int r) { return limited(8.0, r); }, -8.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path source = dir / "mix.wav";
        testing::write_float_wav(source, c.make(c.rate), c.rate);
        constexpr double kCeilingDb = -1.0;
        const Json chain = testing::report_with(
            Json{{"saturation_drive", 0}, {"ceiling", kCeilingDb}, {"target_lufs", c.target_lufs}});

        MasterOptions full;
        full.output_dir = dir / "full";
        full.write_ab = false;
        full.bit_depth = 24;
        const Json full_record = master_track(source, chain, full).record;
        StreamingRenderOptions o;
        o.bit_depth = 24;
        const StreamingRenderResult streamed = render_streaming(source, chain, dir / "streamed.wav", o);
        const Json streamed_record = streaming_result(streamed, source, 2, true);

        const Meter f = ebur128_measure(full_record["output_path"].get<std::string>());
        const Meter s = ebur128_measure(dir / "streamed.wav");
        EXPECT_NEAR(s.lufs, f.lufs, 0.5);
        if (std::abs(f.lufs - c.target_lufs) <= 0.5) {
            EXPECT_NEAR(s.lufs, c.target_lufs, 0.5);
        }
        // Short of the target, both say so in the same fields.
        EXPECT_EQ(streamed_record.contains("target_not_reached"), full_record.contains("target_not_reached"))
            << "full " << f.lufs << ", streamed " << s.lufs;
        // The reported true peak reads the written file like libebur128, and stays under the
        // ceiling on it.
        EXPECT_NEAR(20.0 * std::log10(streamed.mastered.true_peak), s.true_peak_db, 0.1);
        EXPECT_LE(s.true_peak_db, kCeilingDb);
    }
}

// The same comparison through the engine process, with the requests the page sends: `analyze`,
// its proposed chain (every stage it switches on) with the page's target and ceiling, then
// `master` (its artifact) and `render`. The streaming chain leaves Haas, the Pultec,
// saturation and the density push out; its gain answers for that by measuring what its chain
// made. DC offset removal, a whole-file stage that the streaming route refuses, is the one
// stage switched off.
struct ProposedCase {
    const char* name;
    int rate;
    std::function<FloatBuffer(int)> make;
    double target_lufs;
};

std::string reached_words(const Json& log) {
    for (const Json& e : log)
        if (e.value("step", std::string()) == "Loudness target not reached") return e.value("reason", std::string());
    return "";
}

TEST(RenderLoudness, LandsWhereTheFullBufferMasterLandsWithTheProposedChain) {
    // Minutes of audio through the engine process take many times longer under the sanitizer; the
    // requests and routes this drives run under it in the command and route tests.
    if (testsupport::kUnderAddressSanitizer) GTEST_SKIP() << "minutes of audio are left to the release build";
    const ProposedCase cases[] = {
        // Sparse plucks: the full-buffer chain's saturation and density push shave their
        // transients before the limiter; the render's limiter takes that loudness itself, on
        // the deeper budget its chain's higher crest allows.
        {"sparse plucks", 44100, [](int r) { return testing::sparse_plucks(20.0, r, 0.16); }, -9.0},
        {"club loop, 48 kHz", 48000, [](int r) { return testing::club_loop(12.0, r); }, -9.0},
        {"three-minute mix with level changes, 96 kHz", 96000,
         [](int r) { return testing::level_changes(180.0, r, 20.0); }, -9.0},
        {"clipped loud source, -10", 44100, [](int r) { return testing::clipped_loud(12.0, r); }, -10.0},
        {"clipped loud source, -9", 44100, [](int r) { return testing::clipped_loud(12.0, r); }, -9.0},
        {"clipped loud source, -8", 44100, [](int r) { return testing::clipped_loud(12.0, r); }, -8.0},
    };
    TempDir dir;
    testing::LiveEngine engine({{"TMPDIR", dir.path().string()}, {"CORVANE_ARTIFACT_DIR", ""}});
    ASSERT_TRUE(engine.ready());
    const auto ask = [&](const std::string& cmd, const Json& args) {
        const auto reply = engine.ask(testing::request("q", cmd, args), 300);
        EXPECT_TRUE(reply && (*reply)["event"] == "result") << (reply ? reply->dump().substr(0, 400) : "no reply");
        return reply ? (*reply)["data"] : Json();
    };
    std::map<std::string, double> clipped_render;  // target -> render LUFS
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = dir / ("mix" + std::to_string(++n) + ".wav");
        testing::write_float_wav(source, c.make(c.rate), c.rate);
        constexpr double kCeilingDb = -1.0;
        Json report = ask("analyze", {{"path", source.string()}, {"target_lufs", c.target_lufs}});
        ASSERT_TRUE(report.is_object());
        report["proposed"]["target_lufs"] = c.target_lufs;
        report["proposed"]["ceiling"] = kCeilingDb;
        report["proposed"]["dc_offset_removal"] = false;

        const Json full_record = ask("master", {{"path", source.string()},
                                                {"report", report},
                                                {"target_lufs", c.target_lufs},
                                                {"write_ab", false},
                                                {"overwrite", false}});
        const Json streamed_record = ask("render", {{"path", source.string()},
                                                    {"report", report},
                                                    {"output_dir", (dir / "rendered").string()},
                                                    {"measurements", nullptr},
                                                    {"write_ab", false},
                                                    {"bit_depth", 24}});
        ASSERT_TRUE(full_record.is_object() && streamed_record.is_object());

        const double f = ebur128_measure(full_record["output_path"].get<std::string>()).lufs;
        const double s = ebur128_measure(streamed_record["output_path"].get<std::string>()).lufs;
        // Never over the target, on either route.
        EXPECT_LE(s, c.target_lufs + 0.5) << "streamed " << s;
        EXPECT_LE(f, c.target_lufs + 0.5) << "full " << f;
        if (!full_record.contains("target_not_reached")) {
            EXPECT_NEAR(s, f, 0.5) << "full " << f << ", streamed " << s;
        } else {
            EXPECT_NEAR(s, f, 0.5);
        }
        // A render short of its target says so in the words and fields of the full-buffer route.
        const std::regex words(R"(-?\d+\.\d LUFS of -?\d+\.\d LUFS: more loudness would flatten the peaks)");
        for (const Json* record : {&full_record, &streamed_record}) {
            const std::string said = reached_words((*record)["processing_log"]);
            EXPECT_EQ(!said.empty(), record->contains("target_not_reached"));
            if (!said.empty()) {
                EXPECT_TRUE(std::regex_match(said, words)) << said;
                for (const char* key : {"target_lufs", "mastered_lufs", "short_by_lu"})
                    EXPECT_TRUE((*record)["target_not_reached"].contains(key)) << key;
            }
        }
        if (std::string(c.name).rfind("clipped", 0) == 0) clipped_render[std::to_string(c.target_lufs)] = s;
    }
    // A louder target never gives a quieter render.
    EXPECT_LT(clipped_render[std::to_string(-10.0)], clipped_render[std::to_string(-9.0)]);
    EXPECT_LT(clipped_render[std::to_string(-9.0)], clipped_render[std::to_string(-8.0)]);
}

}  // namespace
}  // namespace velmora
#endif
