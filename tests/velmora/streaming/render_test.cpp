// The streaming render: what it writes, its log, progress and result, that the block size
// does not change the master, the output gain (loudness set on the chain's output, and the
// automation), the A/B copy, refusals before anything is written, and atomic publication.

#include "velmora/streaming/render.hpp"

#include "support/temp_dir.hpp"
#include "velmora/dsp/levels.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/mastering/fixtures.hpp"
#include "velmora/mastering/master_track.hpp"
#include "velmora/processors/finish.hpp"
#include "velmora/streaming/processors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef HAVE_EBUR128
#include <ebur128.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::TempDir;

struct Events {
    std::vector<std::pair<std::string, std::string>> list;
    velmora::ProgressFn sink() {
        return [this](const std::string& stage, std::optional<double> percent, std::optional<std::string> detail) {
            EXPECT_FALSE(percent.has_value()) << "the streaming route never passes a percent";
            list.emplace_back(stage, detail.value_or("-"));
        };
    }
};

std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

Json report(const char* proposed) { return testing::report_with(Json::parse(proposed)); }

// A plain chain: mono bass only (stereo), normalisation toward the target.
constexpr const char* kPlain = R"({"target_lufs": -14, "ceiling": -1.0})";

StreamingRenderOptions options32() {
    StreamingRenderOptions o;
    o.bit_depth = 32;
    return o;
}

TEST(RenderStreaming, WritesTheWindowWithItsLogProgressAndResult) {
    TempDir dir;
    const auto source = dir / "mix.wav";
    testing::write_float_wav(source, testing::pink_with_kicks(3.0, 2, 0.3));
    Events events;
    StreamingRenderOptions o = options32();
    o.on_progress = events.sink();
    const auto out = dir / "mix__mastered.wav";
    const StreamingRenderResult r =
        render_streaming(source, report(R"({"haas": {}, "target_lufs": -14, "ceiling": -1})"), out, o);

    const auto [audio, rate] = read_audio(out);
    EXPECT_EQ(audio.frames(), 132300u);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(r.sample_rate, 44100);
    EXPECT_EQ(r.channels, 2);
    // Three blocks through the chain (0 to 45 %), the loudness set, three blocks written (80 to
    // 100 %, the last once the file is closed).
    EXPECT_THAT(events.list,
                ElementsAre(std::pair{"measuring", "-"}, std::pair{"rendering", "Rendering full mix"},
                            std::pair{"rendering", "Rendering full mix \u00b7 22%"},
                            std::pair{"rendering", "Rendering full mix \u00b7 44%"},
                            std::pair{"rendering", "Rendering full mix \u00b7 45%"},
                            std::pair{"rendering", "Rendering full mix \u00b7 80%"},
                            std::pair{"rendering", "Rendering full mix \u00b7 89%"},
                            std::pair{"rendering", "Rendering full mix \u00b7 99%"},
                            std::pair{"rendering", "Rendering full mix \u00b7 100%"}, std::pair{"complete", "-"}));
    // The kicks' crest backs the target off, in the full-buffer route's words.
    ASSERT_EQ(r.processing_log.size(), 4u);
    EXPECT_THAT(r.processing_log[0]["step"].get<std::string>(), ::testing::StartsWith("Adaptive LUFS target ("));
    double backoff = 0.0;
    ASSERT_EQ(
        std::sscanf(r.processing_log[0]["step"].get<std::string>().c_str(), "Adaptive LUFS target (%lfdB", &backoff),
        1);
    EXPECT_THAT(r.processing_log[1]["step"].get<std::string>(), ::testing::StartsWith("Streaming normalization ("));
    EXPECT_EQ(r.processing_log[1]["applied"], true);
    EXPECT_EQ(r.processing_log[2],
              Json::parse(R"({"step":"Skipped Haas","applied":false,"reason":"Continuity-first streaming policy"})"));
    EXPECT_EQ(r.processing_log[3], Json::parse(R"j({"step":"Peak limiter (ceiling -1.0 dBTP)","applied":true})j"));
    // Only the master is left in the folder: no staged or backup names.
    EXPECT_THAT(folder_names(dir.path()), ElementsAre("mix.wav", "mix__mastered.wav"));

    const Json result = streaming_result(r, source, 2, true);
    std::vector<std::string> keys;
    for (const auto& [k, v] : result.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("file", "output_path", "streaming_render", "original_lufs", "original_peak",
                                  "mastered_lufs", "mastered_peak", "processing_log", "sample_rate", "channels",
                                  "processing_path", "streaming_passes", "streaming_mode",
                                  "streaming_capability_limited", "skipped_stages", "envelope"));
    EXPECT_EQ(result["file"], "mix.wav");
    EXPECT_EQ(result["streaming_capability_limited"], true);
    EXPECT_EQ(result["skipped_stages"], Json::parse(R"(["Skipped Haas"])"));
    EXPECT_EQ(result["processing_path"], "streaming");
    EXPECT_EQ(result["streaming_mode"], "continuity-first");
    EXPECT_FALSE(result["envelope"].empty());
    EXPECT_EQ(result["envelope"][0].size(), 3u);
    EXPECT_FALSE(streaming_result(r, source, 2, false).contains("streaming_render"));
    // The master lands on the backed-off target.
    EXPECT_NEAR(r.mastered.integrated_lufs, -14.0 - backoff, 0.1);
    EXPECT_LE(r.mastered.true_peak, std::pow(10.0, -1.0 / 20.0) * 1.01);
}

// Reading in blocks of any size gives the same master: every stage carries its state.
TEST(RenderStreaming, BlockSizeDoesNotChangeTheMaster) {
    TempDir dir;
    const auto source = dir / "mix.wav";
    testing::write_float_wav(source, testing::pink_with_kicks(2.0, 2, 0.5));
    const Json chain = report(R"({"target_lufs": -10, "transient_shape": {"boost_db": 3},
        "eq": [{"freq": 400, "gain_db": -2}], "hat_deesser": {"threshold_db": -40},
        "compression": {"threshold_db": -24, "ratio": 3}, "stereo_width": 1.2, "finish": {"warmth": 0.5}})");
    std::vector<FloatBuffer> masters;
    for (std::int64_t block : {std::int64_t{65536}, std::int64_t{4096}, std::int64_t{1000}}) {
        StreamingRenderOptions o = options32();
        o.block_frames = block;
        const auto out = dir / ("m" + std::to_string(block) + ".wav");
        render_streaming(source, chain, out, o);
        masters.push_back(read_audio(out).first);
    }
    for (std::size_t i = 1; i < masters.size(); ++i) {
        ASSERT_EQ(masters[i].samples().size(), masters[0].samples().size());
        double d = 0.0;
        for (std::size_t k = 0; k < masters[0].samples().size(); ++k)
            d = std::max(d, std::abs(static_cast<double>(masters[i].samples()[k]) - masters[0].samples()[k]));
        EXPECT_LE(d, 1e-7) << "block size case " << i;
    }
}

// The percent runs once from 0 to 100 over the whole render, never back: with every block of
// the chain's pass under one percent of the window, each whole percent of that pass is
// reported; writing the master starts at its own mark and ends at 100, after everything else.
TEST(RenderStreaming, ReportsEachPercentOnceForSmallBlocks) {
    TempDir dir;
    const auto source = dir / "s.wav";
    testing::write_float_wav(source, testing::tones(2.0, 1));
    Events events;
    StreamingRenderOptions o = options32();
    o.on_progress = events.sink();
    o.block_frames = 441;  // 88,200 frames: 200 blocks of half a percent
    render_streaming(source, report(kPlain), dir / "out.wav", o);
    const std::string prefix = "Rendering full mix \u00b7 ";
    std::vector<int> percents;
    for (const auto& [stage, detail] : events.list) {
        if (stage != "rendering" || detail == "Rendering full mix") continue;
        ASSERT_EQ(detail.rfind(prefix, 0), 0u) << detail;
        ASSERT_EQ(detail.back(), '%') << detail;
        percents.push_back(std::stoi(detail.substr(prefix.size())));
    }
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());  // each once
    for (int p = 0; p <= RENDER_CHAIN_PERCENT; ++p)
        EXPECT_NE(std::find(percents.begin(), percents.end(), p), percents.end()) << p;
    EXPECT_NE(std::find(percents.begin(), percents.end(), RENDER_WRITE_PERCENT), percents.end());
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(events.list.back(), (std::pair<std::string, std::string>{"complete", "-"}));
    EXPECT_EQ(events.list[events.list.size() - 2].second, prefix + "100%");
}

// The gain is set on what the chain made, however far from the target the source is; a
// target the limiter budget cannot reach is said so, and is no missing stage.
TEST(RenderStreaming, NormalisationLandsOnTheTargetAndIsLogged) {
    TempDir dir;
    const auto quiet = dir / "quiet.wav";
    testing::write_float_wav(quiet, testing::tones(2.0, 2));  // about -23 LUFS, peaks at -20 dBFS
    const struct {
        const char* proposed;
        const char* first_step;  ///< the normalisation entry's step, up to its figure
        bool applied;
        double mastered_lufs;  ///< NaN: the source's own loudness
        bool missed;
    } cases[] = {
        {R"({"target_lufs": -8})", "Streaming normalization (", true, -8.0, false},
        {R"({"target_lufs": -60})", "Streaming normalization (", true, -60.0, false},
        {R"({"target_lufs": 0})", "Streaming normalization (", true, NAN, true},
        {R"({"normalize": false})", "Streaming normalization", false, NAN, false},
        {R"({"normalize": null, "target_lufs": -8})", "Streaming normalization", false, NAN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed);
        const auto r = render_streaming(quiet, report(c.proposed), dir / "out.wav", options32());
        EXPECT_THAT(r.processing_log[0]["step"].get<std::string>(), ::testing::StartsWith(c.first_step));
        EXPECT_EQ(r.processing_log[0]["applied"], c.applied);
        if (!std::isnan(c.mastered_lufs)) {
            EXPECT_NEAR(r.mastered.integrated_lufs, c.mastered_lufs, 0.1);
        }
        if (!c.applied) {  // the chain alone (mono bass, DC block) moves it a little
            EXPECT_NEAR(r.mastered.integrated_lufs, r.original.integrated_lufs, 0.25);
        }
        const Json result = streaming_result(r, quiet, 2, true);
        EXPECT_EQ(result["streaming_capability_limited"], !c.applied);
        EXPECT_EQ(result.contains("target_not_reached"), c.missed);
        if (c.missed) {
            EXPECT_EQ(r.processing_log.back()["step"], "Loudness target not reached");
            EXPECT_EQ(r.processing_log.back()["applied"], false);
            EXPECT_EQ(result["target_not_reached"]["target_lufs"], 0.0);
            EXPECT_GT(result["target_not_reached"]["short_by_lu"].get<double>(), 0.5);
        }
    }
}

// A window without frames reads nothing and writes an empty master.
TEST(RenderStreaming, EmptyWindowWritesAnEmptyMaster) {
    TempDir dir;
    const auto source = dir / "s.wav";
    testing::write_float_wav(source, testing::tones(1.0, 2));
    StreamingRenderOptions o = options32();
    o.frames = 0;
    const auto r = render_streaming(source, report(kPlain), dir / "out.wav", o);
    EXPECT_EQ(read_audio_info(dir / "out.wav").frames, 0);
    EXPECT_FALSE(std::isfinite(r.original.integrated_lufs));
    EXPECT_EQ(r.processing_log[0], Json::parse(R"({"step":"Streaming normalization","applied":false})"));
}

TEST(RenderStreaming, AWindowIsRenderedWithItsOwnLength) {
    TempDir dir;
    const auto source = dir / "s.wav";
    testing::write_float_wav(source, testing::tones(3.0, 1));
    StreamingRenderOptions o = options32();
    o.start_frame = 10000;
    o.frames = 70001;  // not a multiple of the block size
    o.ab_path = dir / "ab.wav";
    const auto r = render_streaming(source, report(kPlain), dir / "out.wav", o);
    EXPECT_EQ(read_audio_info(dir / "out.wav").frames, 70001);
    EXPECT_EQ(read_audio_info(dir / "ab.wav").frames, 70001);
    EXPECT_EQ(r.original.start_frame, 10000);
    EXPECT_EQ(r.original.total_frames, 70001);
    EXPECT_EQ(r.channels, 1);
}

TEST(RenderStreaming, PremeasuredRecordSkipsPassOneOnlyForItsOwnWindow) {
    TempDir dir;
    const auto source = dir / "s.wav";
    testing::write_float_wav(source, testing::tones(2.0, 2));
    const StreamingMeasurements m = measure_streaming(source);
    Events events;
    StreamingRenderOptions o = options32();
    o.on_progress = events.sink();
    o.original = m;
    const auto r = render_streaming(source, report(kPlain), dir / "out.wav", o);
    EXPECT_EQ(events.list.front().first, "rendering");
    EXPECT_EQ(r.original, m);

    StreamingRenderOptions other = options32();
    other.original = m;
    other.start_frame = 100;
    try {
        render_streaming(source, report(kPlain), dir / "out2.wav", other);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "premeasured original does not match source or render window");
    }
    EXPECT_FALSE(fs::exists(dir / "out2.wav"));
}

// Refusals come before anything is written; an existing master is left as it was.
TEST(RenderStreaming, RefusalsLeaveTheFolderAsItWas) {
    TempDir dir;
    const auto source = dir / "s.wav";
    testing::write_float_wav(source, testing::tones(1.0, 2));
    const auto out = dir / "out.wav";
    { std::ofstream(out) << "previous master"; }
    const struct {
        const char* proposed;
        std::function<void(StreamingRenderOptions&)> tweak;
        const char* message;
    } cases[] = {
        {R"({"dc_offset_removal": true})", {}, "whole-file DC offset removal"},
        {R"({"click_repair": true})", {}, "click repair"},
        {kPlain, [&](StreamingRenderOptions& o) { o.ab_path = dir / "." / "out.wav"; },
         "output_path and ab_path must differ"},
        {kPlain, [&](StreamingRenderOptions& o) { o.ab_path = source; }, "output path is the source file"},
        {kPlain, [](StreamingRenderOptions& o) { o.start_frame = -1; }, "start_frame must be non-negative"},
        {kPlain, [](StreamingRenderOptions& o) { o.frames = -2; }, "frames must be -1 or greater"},
        {R"({"ceiling": 0.5})", {}, "ceiling must be in (0, 1]"},
        {kPlain,
         [](StreamingRenderOptions& o) {
             o.automation = AutomationSpec{{}, 4.0, 2.0};
         },
         "automation must ramp over 8.0 s and move the level by at most 2.0 dB"},
        {kPlain,
         [](StreamingRenderOptions& o) {
             o.automation = AutomationSpec{{{5.0, 1.0}}, 8.0, 2.0};
         },
         "time_seconds must be greater than 0 and less than duration"},
        // A chain whose output is not finite fails instead of writing a broken master.
        {R"({"eq": [{"freq": 1000, "gain_db": 100000}]})", {}, "non-finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed);
        StreamingRenderOptions o = options32();
        if (c.tweak) c.tweak(o);
        try {
            render_streaming(source, report(c.proposed), out, o);
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
        EXPECT_THAT(folder_names(dir.path()), ElementsAre("out.wav", "s.wav"));
        std::ifstream in(out);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "previous master");
    }
    // Nor may the master replace its own source.
    EXPECT_THROW(render_streaming(source, report(kPlain), source, options32()), ValueError);
    EXPECT_EQ(read_audio_info(source).frames, 44100);
    // A successful render replaces it and leaves no backup behind.
    render_streaming(source, report(kPlain), out, options32());
    EXPECT_EQ(read_audio_info(out).frames, 44100);
    EXPECT_THAT(folder_names(dir.path()), ElementsAre("out.wav", "s.wav"));
}

std::string text_of(const fs::path& p) {
    std::ifstream in(p);
    std::string t;
    std::getline(in, t);
    return t;
}

// Publication replaces both destinations, or neither: a move that fails puts back what was there.
TEST(Publication, ReplacesBothOrRollsBack) {
    TempDir dir;
    const auto master = dir / "m.wav", ab = dir / "ab.wav";
    const auto write = [](const fs::path& p, const char* text) { std::ofstream(p) << text; };
    write(master, "old master");
    write(ab, "old ab");

    const fs::path staged = detail::reserve_sibling(master);
    EXPECT_THAT(staged.filename().string(), ::testing::StartsWith(".m.velmora-"));
    EXPECT_EQ(staged.extension(), ".wav");
    EXPECT_FALSE(fs::exists(staged));  // reserved, then handed back free
    const fs::path staged_ab = detail::reserve_sibling(ab);
    EXPECT_NE(staged, staged_ab);

    // The staged A/B file is missing: its move fails after the master arrived.
    write(staged, "new master");
    EXPECT_THROW(detail::publish(staged, master, staged_ab, ab), fs::filesystem_error);
    EXPECT_EQ(text_of(master), "old master");
    EXPECT_EQ(text_of(ab), "old ab");
    // The new master that had arrived is gone again, and no backup is left.
    EXPECT_THAT(folder_names(dir.path()), ElementsAre("ab.wav", "m.wav"));

    // Both staged: both replaced, no backups left.
    write(staged, "new master");
    write(staged_ab, "new ab");
    detail::publish(staged, master, staged_ab, ab);
    EXPECT_EQ(text_of(master), "new master");
    EXPECT_EQ(text_of(ab), "new ab");
    EXPECT_THAT(folder_names(dir.path()), ElementsAre("ab.wav", "m.wav"));

    // The staged master missing: nothing moves.
    EXPECT_THROW(detail::publish(staged, master, std::nullopt, std::nullopt), fs::filesystem_error);
    EXPECT_EQ(text_of(master), "new master");
    EXPECT_THAT(folder_names(dir.path()), ElementsAre("ab.wav", "m.wav"));
}

// The A/B copy is level-matched to the master but never pushed past full scale.
TEST(RenderStreaming, AbCopyIsLevelMatchedAndKeptUnderFullScale) {
    TempDir dir;
    const auto source = dir / "s.wav";
    FloatBuffer quiet = testing::tones(2.0, 2);
    testing::write_float_wav(source, quiet);
    StreamingRenderOptions o = options32();
    o.ab_path = dir / "ab.wav";
    Events events;
    o.on_progress = events.sink();
    const auto r = render_streaming(source, report(R"({"target_lufs": -20})"), dir / "out.wav", o);
    EXPECT_EQ(events.list[events.list.size() - 2].first, "ab_reference");
    const FloatBuffer ab = read_audio(dir / "ab.wav").first;
    const double gain = std::pow(10.0, (r.mastered.integrated_lufs - r.original.integrated_lufs) / 20.0);
    for (std::size_t i = 0; i < ab.samples().size(); i += 997)
        EXPECT_NEAR(ab.samples()[i], quiet.samples()[i] * gain, 1e-6);

    // A source peaking at 0.9 with a louder master: gained by 1 / 0.9 only.
    FloatBuffer hot(44100, 1);
    for (std::size_t f = 0; f < hot.frames(); ++f)
        hot(f, 0) = static_cast<float>(
            f % 22050 == 100 ? 0.9
                             : 0.05 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(f) / 44100.0));
    testing::write_float_wav(dir / "hot.wav", hot);
    o.ab_path = dir / "hot_ab.wav";
    o.on_progress = {};
    const auto h =
        render_streaming(dir / "hot.wav", report(R"({"target_lufs": -3, "ceiling": -1})"), dir / "hot_m.wav", o);
    ASSERT_GT(h.mastered.integrated_lufs - h.original.integrated_lufs, 1.0);  // 1/0.9 is 0.92 dB
    const FloatBuffer hot_ab = read_audio(dir / "hot_ab.wav").first;
    EXPECT_NEAR(measure_sample_peak(hot_ab), 1.0, 1e-6);
}

// Automation multiplies the chain's output at absolute file positions, before the loudness
// is set on it.
TEST(RenderStreaming, AutomationIsAppliedAtFilePositions) {
    TempDir dir;
    const auto source = dir / "s.wav";
    testing::write_float_wav(source, testing::tones(30.0, 1));
    const auto render = [&](const char* proposed, std::optional<AutomationSpec> a) {
        StreamingRenderOptions o = options32();
        o.automation = std::move(a);
        render_streaming(source, report(proposed), dir / "out.wav", o);
        return read_audio(dir / "out.wav").first;
    };
    const AutomationSpec cut{{{20.0, -2.0}}, 8.0, 2.0};  // 0 dB until 12 s, ramp to -2 dB at 20 s
    const AutomationSpec boost{{{20.0, 2.0}}, 8.0, 2.0};
    const char* flat = R"({"normalize": false, "ceiling": 0})";
    const FloatBuffer plain = render(flat, std::nullopt);
    const FloatBuffer cut_down = render(flat, cut);
    const FloatBuffer boosted = render(flat, boost);
    const auto at = [](double seconds) { return static_cast<std::size_t>(seconds * 44100); };
    for (double t : {0.5, 6.0, 11.5}) EXPECT_NEAR(cut_down(at(t), 0), plain(at(t), 0), 1e-6);
    for (double t : {20.0, 25.0, 29.0}) {
        EXPECT_NEAR(cut_down(at(t), 0), plain(at(t), 0) * std::pow(10.0, -2.0 / 20.0), 1e-5);
        EXPECT_NEAR(boosted(at(t), 0), plain(at(t), 0) * std::pow(10.0, 2.0 / 20.0), 1e-5);
    }
    EXPECT_NEAR(cut_down(at(16.0), 0), plain(at(16.0), 0) * std::pow(10.0, -1.0 / 20.0), 1e-5);  // mid-ramp

    // With normalisation the automated master still lands on the target, its boost standing
    // out from the rest of it by the automation's 2 dB.
    const char* pushed = R"({"target_lufs": -12, "ceiling": 0})";
    const FloatBuffer pushed_boost = render(pushed, boost);
    EXPECT_NEAR(measure_streaming(dir / "out.wav").integrated_lufs, -12.0, 0.1);
    const auto lift = [&](double t) { return pushed_boost(at(t), 0) / plain(at(t), 0); };
    EXPECT_NEAR(lift(25.0) / lift(5.0), std::pow(10.0, 2.0 / 20.0), 1e-3);

    // A window gets the automation of its own stretch of the file.
    StreamingRenderOptions w = options32();
    w.automation = cut;
    w.start_frame = static_cast<std::int64_t>(at(15.0));
    w.frames = 44100;
    render_streaming(source, report(flat), dir / "w.wav", w);
    const FloatBuffer window = read_audio(dir / "w.wav").first;
    EXPECT_NEAR(window(22050, 0), plain(at(15.5), 0) * std::pow(10.0, -0.875 / 20.0), 1e-5);
}

#ifdef HAVE_EBUR128
double ebur128_lufs(const FloatBuffer& b, unsigned rate) {
    ebur128_state* st = ebur128_init(static_cast<unsigned>(b.channels()), rate, EBUR128_MODE_I);
    ebur128_add_frames_float(st, b.data(), b.frames());
    double lufs = 0.0;
    ebur128_loudness_global(st, &lufs);
    ebur128_destroy(&st);
    return lufs;
}

// On a short, low-crest file where neither limiter works hard, the streaming master lands
// where the full-buffer master does, and both routes measure like libebur128.
TEST(RenderStreaming, LoudnessAgreesWithTheFullBufferMaster) {
    TempDir dir;
    const auto source = dir / "s.wav";
    // The same tones on both channels, so the mono bass only shifts phase.
    const FloatBuffer mono = testing::tones(12.0, 1);
    FloatBuffer both(mono.frames(), 2);
    for (std::size_t f = 0; f < mono.frames(); ++f) both(f, 0) = both(f, 1) = mono(f, 0);
    testing::write_float_wav(source, both);
    const double original = measure_streaming(source).integrated_lufs;
    const Json chain = report(
        (R"({"saturation_drive": 0, "ceiling": -0.5, "target_lufs": )" + std::to_string(original + 2.0) + "}").c_str());

    MasterOptions full;
    full.output_dir = dir / "full";
    full.write_ab = false;
    full.bit_depth = 32;
    const Json full_record = master_track(source, chain, full).record;
    const auto streaming = render_streaming(source, chain, dir / "stream.wav", options32());

    const double full_lufs = ebur128_lufs(read_audio(full_record["output_path"].get<std::string>()).first, 44100);
    const double stream_lufs = ebur128_lufs(read_audio(dir / "stream.wav").first, 44100);
    EXPECT_NEAR(stream_lufs, full_lufs, 0.1);
    EXPECT_NEAR(streaming.mastered.integrated_lufs, stream_lufs, 0.05);
    EXPECT_NEAR(streaming.original.integrated_lufs, ebur128_lufs(read_audio(source).first, 44100), 0.05);
}
#endif

// A file over the memory budget takes this route from master_track: only its window is read.
TEST(RenderStreaming, MasterTrackHandsStreamingSizeFilesToTheRender) {
    TempDir dir;
    const auto big = dir / "long.wav";
    testing::write_sparse_wav(big, testing::kOverBudgetFrames);
    MasterOptions o;
    o.output_dir = dir / "out";
    o.start_frame = 1000;
    o.frames = 44100;
    o.bit_depth = 24;
    const Json record = master_track(big, report(kPlain), o).record;
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.items()) keys.push_back(k);
    EXPECT_THAT(keys,
                ElementsAre("file", "output_path", "original_lufs", "original_peak", "mastered_lufs", "mastered_peak",
                            "processing_log", "sample_rate", "channels", "processing_path", "streaming_passes",
                            "streaming_mode", "streaming_capability_limited", "skipped_stages", "envelope"));
    EXPECT_EQ(record["streaming_passes"], 3);
    EXPECT_EQ(record["output_path"], (dir / "out" / "long__mastered.wav").string());
    EXPECT_EQ(read_audio_info(dir / "out" / "long__mastered.wav").frames, 44100);
    EXPECT_EQ(read_audio_info(dir / "out" / "long__ref_ab.wav").frames, 44100);
    EXPECT_EQ(record["original_lufs"], nullptr);  // the sparse file is silent

    // With `overwrite` the names are "{stem}.wav" and "{stem}_ref_ab.wav"; in the source's own
    // folder that name is the source, which is refused rather than replaced.
    o.overwrite = true;
    o.write_ab = false;
    const Json replaced = master_track(big, report(kPlain), o).record;
    EXPECT_EQ(replaced["output_path"], (dir / "out" / "long.wav").string());
    EXPECT_EQ(replaced["streaming_passes"], 2);
    o.output_dir = dir.path();
    EXPECT_THROW(master_track(big, report(kPlain), o), ValueError);
    EXPECT_EQ(read_audio_info(big).frames, testing::kOverBudgetFrames);
}

}  // namespace
}  // namespace velmora
