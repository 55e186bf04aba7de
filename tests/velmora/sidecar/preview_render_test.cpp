// The long-mix review's snippet preview against the render it previews, through the engine
// process with the requests the page sends: `measure`, `analyze`, the review's automation
// from the measured suggestions, `render`, then `preview` of a quiet and a loud stretch. The
// preview plays what the render gives for the same stretch.

#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/mastering/fixtures.hpp"
#include "velmora/sidecar/live_engine.hpp"
#include "velmora/streaming/loudness_fixtures.hpp"

#include <gtest/gtest.h>

#ifdef HAVE_EBUR128

#include "support/reference_meter.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

double loudness_of(const fs::path& path, std::int64_t start = 0, std::int64_t frames = -1) {
    const auto [audio, rate] = read_audio(path);
    const auto first = static_cast<std::size_t>(start);
    const std::size_t count = frames < 0 ? audio.frames() - first : static_cast<std::size_t>(frames);
    return testsupport::reference_reading(audio.data() + first * audio.channels(), count,
                                          static_cast<unsigned>(audio.channels()), static_cast<unsigned long>(rate))
        .lufs;
}

TEST(PreviewAgainstRender, AStretchOfTheMixSoundsAsLoudAsInTheRender) {
    // Minutes of audio through the engine process take many times longer under the sanitizer; the
    // requests and routes this drives run under it in the command and route tests.
    if (testsupport::kUnderAddressSanitizer) GTEST_SKIP() << "minutes of audio are left to the release build";
    testsupport::TempDir dir;
    constexpr int kRate = 44100;
    constexpr double kSection = 20.0;
    const fs::path source = dir / "mix.wav";
    testing::write_float_wav(source, testing::level_changes(180.0, kRate, kSection), kRate);
    testing::LiveEngine engine({{"TMPDIR", dir.path().string()}, {"CORVANE_ARTIFACT_DIR", ""}});
    ASSERT_TRUE(engine.ready());
    auto ask = [&](const std::string& cmd, const Json& args) {
        const auto reply = engine.ask(testing::request("q", cmd, args), 300);
        EXPECT_TRUE(reply && (*reply)["event"] == "result") << (reply ? reply->dump().substr(0, 400) : "no reply");
        return reply ? (*reply)["data"] : Json();
    };
    Json measured = ask("measure", {{"path", source.string()}});
    Json report = ask("analyze", {{"path", source.string()}});
    report["proposed"]["target_lufs"] = -9.0;
    Json points = Json::array();
    for (const Json& s : measured["level_change_suggestions"])
        if (s["recommended_adjustment_db"].is_number())
            points.push_back({{"time_seconds", s["time_seconds"]},
                              {"gain_db", std::clamp(s["recommended_adjustment_db"].get<double>(), -2.0, 2.0)}});
    ASSERT_FALSE(points.empty());
    const Json automation = {{"points", points}, {"ramp_seconds", 8.0}, {"max_gain_db", 2.0}};
    measured.erase("level_change_suggestions");  // as the page sends them back
    const fs::path out = dir / "out";
    const Json rendered = ask("render", {{"path", source.string()},
                                         {"report", report},
                                         {"output_dir", out.string()},
                                         {"measurements", measured},
                                         {"automation", automation}});
    const fs::path render_path = rendered["output_path"].get<std::string>();
    // Stretches quieter and louder than the whole, some across a change of level.
    for (const double start_s : {10.0, 70.0, 110.0, 130.0}) {
        const auto start = static_cast<std::int64_t>(start_s * kRate);
        const std::int64_t frames = 30 * kRate;
        const Json preview = ask("preview", {{"path", source.string()},
                                             {"start_frame", start},
                                             {"frames", frames},
                                             {"report", report},
                                             {"automation", automation},
                                             {"measurements", measured}});
        const double p = loudness_of(preview["path"].get<std::string>());
        const double r = loudness_of(render_path, start, frames);
        EXPECT_NEAR(p, r, 0.5) << "stretch from " << start_s << " s";
    }

    // Measurements of another file are no measure of this whole.
    measured["source_path"] = (dir / "other.wav").string();
    const auto refused = engine.ask(testing::request("q", "preview",
                                                     {{"path", source.string()},
                                                      {"start_frame", 0},
                                                      {"frames", 30 * kRate},
                                                      {"report", report},
                                                      {"measurements", measured}}));
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["code"], "MASTER_FAILED");
    EXPECT_EQ((*refused)["message"], "master_track raised: the measurements are not of this file");
}

}  // namespace
}  // namespace velmora
#endif
