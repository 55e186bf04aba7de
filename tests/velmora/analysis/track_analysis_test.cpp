// Track analysis: the report's shape on both routes, its loudness and peaks against
// libebur128, silence, unreadable samples, and the folder manifest.
#include "velmora/analysis/track_analysis.hpp"

#include "velmora/analysis/problems.hpp"
#include "velmora/analysis/report_keys.hpp"
#include "velmora/analysis/signals.hpp"
#include "velmora/analysis/synth.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/io/audio_fixtures.hpp"
#include "velmora/io/manifest.hpp"
#include "velmora/processors/vinyl_cleanup.hpp"

#include <gtest/gtest.h>

#ifdef HAVE_EBUR128
#include <ebur128.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmora::analyzer {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_fixture;

// Float samples keep the fixture's values unrounded and can carry NaN and infinity, which the
// unreadable-sample test writes to disk.
constexpr int kFloatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

using testing::kReportKeys;

// Lists the keys in iteration order. Comparing the result with a vector therefore checks the order
// of the report's keys as well as their presence, so a key added or moved in the report breaks the
// tests that use it.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

// Keeps the report's order and any duplicates, so an equality check against a list also proves
// that no further problem was reported.
std::vector<std::string> problem_types(const Json& report) {
    std::vector<std::string> types;
    for (const auto& p : report["problems"]) types.push_back(p["type"].get<std::string>());
    return types;
}

// A 10 s stereo groove at 44.1 kHz, right channel a little quieter.
FloatBuffer groove(double seconds = 10.0) {
    // The detection test expects this 124 BPM back from the analysis, so changing it here means
    // changing the expected tempo there.
    const std::vector<float> mono = test_synth::drum_groove(124.0, seconds, 44100.0);
    FloatBuffer out(mono.size(), 2);
    for (std::size_t f = 0; f < mono.size(); ++f) {
        // Both channels carry the same signal, so they are fully correlated and differ in level by
        // 20 * log10(0.4 / 0.5), about -1.9 dB.
        out(f, 0) = 0.5f * mono[f];
        out(f, 1) = 0.4f * mono[f];
    }
    return out;
}

// Runs `f` and demands a DecodeError with this exact message and the Unreadable code. ADD_FAILURE
// records the missing exception without throwing, so it does not land in the catch below. An
// exception of another type is not caught here and fails the calling test.
void expect_decode_error(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no failure, expected " << message;
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.code(), ErrorCode::Unreadable);
        EXPECT_EQ(e.what(), message);
    }
}

// Calls the streaming route directly, with the file's own info and size. The fixtures are short
// enough that analyze_track takes the full-buffer route for them, so this is how the tests reach
// the other one.
Json stream(const fs::path& path, const TrackAnalysisOptions& options = {}) {
    return analyze_streaming(path, read_audio_info(path), options, 0.0, fs::file_size(path));
}

// With detection off the report must still hold its full set of keys, with neutral values in place
// of the undetected ones, so that readers need no special case for a missing key.
TEST(TrackAnalysis, FullBufferReportHasItsKeysStagesAndUndetectedValuesWithoutDetection) {
    TempDir dir;
    write_fixture(dir / "groove.wav", kFloatWav, groove());
    std::vector<std::string> stages;
    TrackAnalysisOptions options;
    options.detect = false;
    options.on_progress = [&](const std::string& s) { stages.push_back(s); };
    const Json r = analyze_track(dir / "groove.wav", options);

    EXPECT_EQ(keys_of(r), kReportKeys);
    // The rhythm_and_genre stage is announced even though detection is disabled. The callback
    // reports the steps of the route, not whether a step found something.
    EXPECT_EQ(stages, (std::vector<std::string>{"reading", "measuring_loudness", "spectral_balance", "rhythm_and_genre",
                                                "proposing"}));
    EXPECT_EQ(r["file"], "groove.wav");
    EXPECT_EQ(r["analysis_path"], "full_buffer");
    EXPECT_EQ(r["requires_streaming"], false);
    EXPECT_EQ(r["analysis_limitations"], Json::array());
    EXPECT_EQ(r["file_size_bytes"], fs::file_size(dir / "groove.wav"));
    // No target was requested, which the report states as null rather than as the default target
    // the proposal falls back to.
    EXPECT_EQ(r["analyzed_target_lufs"], nullptr);
    EXPECT_EQ(r["rhythm"]["bpm"], 0.0);
    EXPECT_EQ(r["genre_detection"]["bucket"], "unknown");
    EXPECT_EQ(r["genre_detection"]["per_bucket_scores"], Json::object());
    EXPECT_EQ(r["final_mix_signal"]["reason"], "detection disabled");
    EXPECT_EQ(r["drums"]["tier"], "skipped");
    // The last key is compared because keys keep their insertion order. A key appended to the
    // proposal after the ceiling would show up here.
    EXPECT_EQ(keys_of(r["proposed"]).back(), "ceiling");  // private keys moved out
    EXPECT_FALSE(r["proposed"].contains("_applied_gates"));
    // The expected value is recomputed from the report's own noise floor and loudness range, so
    // this checks that the recommendation was made from the same numbers the report shows.
    EXPECT_EQ(r["vinyl_cleanup_recommendation"],
              processors::assess_vinyl_cleanup(r["noise_floor"].get<double>(), r["lra"].get<double>()));
}

TEST(TrackAnalysis, DetectionMeasuresTheGrooveDrumsOnRequestAndAnExplicitTargetStays) {
    TempDir dir;
    write_fixture(dir / "groove.wav", kFloatWav, groove(12.0));
    TrackAnalysisOptions options;
    // The target is set together with a style, because the check below is about which of the two
    // wins.
    options.target_lufs = -14.0;
    options.style = "aggressive";
    options.measure_drums = true;
    const Json r = analyze_track(dir / "groove.wav", options);
    // The tolerance accepts 122.5 to 125.5 BPM. The usual octave mistakes, 62 or 248 BPM, fall far
    // outside it.
    EXPECT_NEAR(r["rhythm"]["bpm"].get<double>(), 124.0, 1.5);
    // With detection on, all five buckets are scored. The undetected report holds an empty object
    // in the same place.
    EXPECT_EQ(r["genre_detection"]["per_bucket_scores"].size(), 5u);
    EXPECT_NE(r["drums"]["tier"], "skipped");
    EXPECT_EQ(r["drums"]["kick_present"], true);
    EXPECT_NE(r["final_mix_signal"]["reason"], "detection disabled");
    EXPECT_EQ(r["analyzed_target_lufs"], -14.0);
    EXPECT_EQ(r["proposed"]["target_lufs"], -14.0);  // the style leaves an explicit target alone
    // The flag has to agree with the bucket: true when one was applied, false when it is null.
    // Written this way, the test does not depend on which genre the synthetic groove resembles.
    EXPECT_EQ(r["chain_gated_by_genre"], !r["applied_bucket"].is_null());
}

TEST(TrackAnalysis, SilenceHasNoLoudnessNoPeakAndThinMids) {
    TempDir dir;
    // Three seconds of zero samples in two channels. Detection stays at its default, which is on,
    // so the neutral rhythm below is a result of the silence and not of a disabled step.
    write_fixture(dir / "silence.wav", kFloatWav, FloatBuffer(3 * 44100, 2));
    const Json r = analyze_track(dir / "silence.wav");
    const double lufs = r["lufs"].get<double>();
    // The sign is checked as well because isinf accepts both infinities, and only negative
    // infinity means no measurable loudness.
    EXPECT_TRUE(std::isinf(lufs) && lufs < 0) << lufs;
    EXPECT_EQ(r["true_peak"], 0.0);
    const double tp_db = r["true_peak_db"].get<double>();
    // A linear peak of 0.0 becomes negative infinity in decibels, so the two fields describe the
    // same peak in different units.
    EXPECT_TRUE(std::isinf(tp_db) && tp_db < 0);
    EXPECT_EQ(r["crest_factor"], 0.0);
    // Unlike the loudness and the peak, the noise floor has a finite value for silence, so code
    // that computes with it gets an ordinary number.
    EXPECT_EQ(r["noise_floor"], -96.0);
    // The whole list is compared: silence must raise this one problem and must not also be
    // reported as, for example, clipped.
    EXPECT_EQ(problem_types(r), std::vector<std::string>{"thin_mids"});
    EXPECT_EQ(r["rhythm"]["bpm"], 0.0);
    EXPECT_EQ(r["drums"]["tier"], "skipped");
}

// Both routes must refuse the same inputs with the same words, so a caller sees no difference when
// a file's size sends it down the other route.
TEST(TrackAnalysis, NoFramesAndNonFiniteSamplesAreUnreadableOnBothRoutes) {
    TempDir dir;
    write_fixture(dir / "empty.wav", kFloatWav, FloatBuffer(0, 2));
    FloatBuffer with_nan = testing::sine(100000, 2);
    // The bad sample sits late in the file and in the second channel, so a check that looked at
    // the first block or the first channel alone would miss it.
    with_nan(70000, 1) = std::numeric_limits<float>::quiet_NaN();  // in the second block
    write_fixture(dir / "nan.wav", kFloatWav, with_nan);
    FloatBuffer with_inf = testing::sine(1000, 1);
    // Infinity takes the same path as NaN and must give the same message. Here it sits in the
    // first frames of a short mono file.
    with_inf(10, 0) = std::numeric_limits<float>::infinity();
    write_fixture(dir / "inf.wav", kFloatWav, with_inf);

    for (const bool streaming : {false, true}) {
        // Adds the route's name to any failure reported in this round, since both rounds run the
        // same assertions.
        SCOPED_TRACE(streaming ? "streaming" : "full buffer");
        // The reports are discarded because these calls are expected to throw. For "empty.wav" the
        // header is valid and there are simply no frames, which has a message of its own.
        auto run = [&](const char* name) {
            if (streaming)
                stream(dir / name);
            else
                analyze_track(dir / name);
        };
        expect_decode_error([&] { run("empty.wav"); }, "file contains no audio");
        expect_decode_error([&] { run("nan.wav"); }, "file contains invalid (NaN/Inf) samples");
        expect_decode_error([&] { run("inf.wav"); }, "file contains invalid (NaN/Inf) samples");
    }
    // The name was never written into the folder. A missing file is an operating system error and
    // not a decode error, so callers can tell "not there" from "not audio". Any other exception
    // type leaves the test body and fails it.
    try {
        analyze_track(dir / "notes.txt");
        ADD_FAILURE() << "a missing file must fail";
    } catch (const OSError&) {}
}

// Analyses one file on both routes and compares the reports. What a single pass can measure must
// match the full-buffer report, and the rest must hold its documented neutral value.
TEST(TrackAnalysis, StreamingRouteReportsWhatOnePassCanMeasure) {
    TempDir dir;
    // The level changes in steps, which gives the file a real loudness range. A steady signal
    // could not show the difference between a range of 0.0 that was measured and one that was not.
    const auto x = meter_test::make_signal(meter_test::Kind::Stepped, 44100.0, 2, 10.0).as<float>();
    write_fixture(dir / "long.wav", kFloatWav, x);
    std::vector<std::string> stages;
    TrackAnalysisOptions options;
    options.mode = "vinyl";
    options.on_progress = [&](const std::string& s) { stages.push_back(s); };
    const Json s = stream(dir / "long.wav", options);
    TrackAnalysisOptions full_options;
    full_options.mode = "vinyl";
    const Json f = analyze_track(dir / "long.wav", full_options);

    std::vector<std::string> keys = kReportKeys;
    // vector::insert places the new key before the found position, so the streaming report must
    // carry its extra block directly ahead of "analysis_limitations" and otherwise match the full
    // report's key order.
    keys.insert(std::find(keys.begin(), keys.end(), "analysis_limitations"), "streaming_measurements");
    EXPECT_EQ(keys_of(s), keys);
    // Two stages of the full-buffer route are absent here: "reading", since the file is never
    // loaded as a whole, and "rhythm_and_genre".
    EXPECT_EQ(stages, (std::vector<std::string>{"measuring_loudness", "spectral_balance", "proposing"}));
    EXPECT_EQ(s["analysis_path"], "streaming");
    EXPECT_EQ(s["requires_streaming"], true);
    EXPECT_EQ(s["analysis_limitations"], Json(streaming_limitations()));
    EXPECT_EQ(s["mode"], "vinyl");

    const Json& sm = s["streaming_measurements"];
    EXPECT_EQ(keys_of(sm), (std::vector<std::string>{"integrated_lufs", "true_peak", "rms", "peak", "crest_db",
                                                     "short_term", "envelope", "level_change_suggestions",
                                                     "source_path", "start_frame", "total_frames", "sample_rate",
                                                     "duration_seconds", "channels", "processing_path"}));
    // The report stores the resolved path. Comparing with the canonical form keeps the test valid
    // where the temporary folder is itself reached through a link.
    EXPECT_EQ(sm["source_path"], fs::canonical(dir / "long.wav").string());
    // Ten seconds at 44100 Hz are 441000 frames. Frames are counted, not samples, so the two
    // channels do not double the number.
    EXPECT_EQ(sm["total_frames"], 441000);
    EXPECT_EQ(sm["channels"], 2);
    EXPECT_EQ(sm["processing_path"], "streaming");

    // The same meter core on both routes; the true peak is estimated differently.
    EXPECT_NEAR(s["lufs"].get<double>(), f["lufs"].get<double>(), 1e-9);
    EXPECT_NEAR(s["true_peak_db"].get<double>(), f["true_peak_db"].get<double>(), 0.5);
    EXPECT_EQ(s["lufs"], sm["integrated_lufs"]);
    // Statistics come from the same accumulator on both routes.
    for (const char* key : {"crest_factor", "noise_floor", "stereo_correlation", "spectral_balance"})
        EXPECT_EQ(s[key], f[key]) << key;

    // The loudness range is not measured on this route and is reported as 0.0. The full-buffer
    // value in the next check shows that the file does have a range above 1 LU.
    EXPECT_EQ(s["lra"], 0.0);
    EXPECT_GT(f["lra"].get<double>(), 1.0);
    EXPECT_EQ(s["proposed"]["compression"]["ratio"], 1.2);
    // The clipping key holds a default-built record, so its shape is the same as on the other
    // route.
    EXPECT_EQ(s["clipping"], ClippingRecord{}.to_json());
    EXPECT_EQ(s["chain_gated_by_genre"], false);
    EXPECT_EQ(s["applied_bucket"], nullptr);
    EXPECT_EQ(s["applied_gates"], Json::array());
    EXPECT_EQ(s["rhythm"]["tempo_varying"], false);
    EXPECT_EQ(s["drums"]["tier"], "skipped");
    EXPECT_EQ(s["genre_detection"]["bucket"], "unknown");
    EXPECT_EQ(s["final_mix_signal"]["reason"], "unavailable on streaming analysis route");
    // The second argument is the 0.0 this route reports as loudness range, so the recommendation
    // rests on the noise floor alone.
    EXPECT_EQ(s["vinyl_cleanup_recommendation"], processors::assess_vinyl_cleanup(s["noise_floor"].get<double>(), 0.0));
}

// The file is readable, so the refusal is a ValueError about the request and not a DecodeError
// about the data.
TEST(TrackAnalysis, StreamingRouteRefusesMoreThanFiveChannels) {
    TempDir dir;
    write_fixture(dir / "six.wav", kFloatWav, testing::sine(44100, 6));
    EXPECT_THROW(stream(dir / "six.wav"), ValueError);
}

#ifdef HAVE_EBUR128
// One parameter set for the comparison below. The channel count must not exceed five, the number
// of positions in the test's channel map, and the rate must be a whole number because it is cast
// to an integer for the file and the library.
struct LoudnessCase {
    double rate;
    std::size_t channels;
    meter_test::Kind kind;
};

// Holds no state of its own and exists to give TEST_P its parameter type.
class ReportAgainstLibebur128 : public ::testing::TestWithParam<LoudnessCase> {};

// Two passes of a [1 2 1] / 4 smoother per channel (-41 dB at 0.4 fs). True-peak meters
// differ in their interpolation filters only close to Nyquist, where full-band white noise
// has as much energy as anywhere and music has almost none; the comparison is about the
// band where both filters are meant to be exact.
FloatBuffer band_limited(const FloatBuffer& x) {
    // Starting from a copy leaves the first and last frame at their input values, since the loop
    // below has no neighbour on one side of them and skips them.
    FloatBuffer y = x;
    // One pass has the gain 0.5 + 0.5 * cos(2 * pi * f / fs). At 0.4 fs that is about 0.095, or
    // -20.4 dB, so two passes give the -41 dB named above.
    for (int pass = 0; pass < 2; ++pass) {
        // Each pass reads from an unchanged copy. Filtering in place would use the already
        // smoothed previous frame and turn this into a different filter.
        const FloatBuffer in = y;
        // Written as `f + 1 < frames` because the count is unsigned: `frames - 1` would wrap
        // around for an empty buffer.
        for (std::size_t f = 1; f + 1 < in.frames(); ++f)
            for (std::size_t c = 0; c < in.channels(); ++c)
                y(f, c) = 0.25f * in(f - 1, c) + 0.5f * in(f, c) + 0.25f * in(f + 1, c);
    }
    return y;
}

// The full-buffer report against an independent meter: integrated loudness within 0.1 LU,
// true peak within 0.1 dB, loudness range within 0.5 LU.
TEST_P(ReportAgainstLibebur128, LoudnessPeakAndRangeAgree) {
    const LoudnessCase c = GetParam();
    // The signal is smoothed before it is written, so the report and the library measure exactly
    // the same samples.
    const FloatBuffer x = band_limited(meter_test::make_signal(c.kind, c.rate, c.channels, 12.0).as<float>());
    TempDir dir;
    write_fixture(dir / "x.wav", kFloatWav, x, static_cast<int>(c.rate));
    TrackAnalysisOptions options;
    options.detect = false;
    const Json r = analyze_track(dir / "x.wav", options);

    // Each measurement has to be requested here. The library returns an error from a query whose
    // mode was not enabled at creation.
    ebur128_state* st = ebur128_init(static_cast<unsigned>(c.channels), static_cast<unsigned long>(c.rate),
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(st, nullptr);
    // Positions whose weights are 1, 1, 1, 1.41, 1.41.
    const int map[] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
    // The positions are set explicitly because the library's defaults depend on the channel count.
    // With four channels it would take the third as a left surround and weight it 1.41, whereas
    // here it is the centre with weight 1.
    for (unsigned ch = 0; ch < c.channels; ++ch) ASSERT_EQ(ebur128_set_channel(st, ch, map[ch]), EBUR128_SUCCESS);
    // The library expects interleaved samples and a count of frames, not of single samples.
    ASSERT_EQ(ebur128_add_frames_float(st, x.data(), x.frames()), EBUR128_SUCCESS);
    double lufs = 0.0, lra = 0.0, peak = 0.0;
    ASSERT_EQ(ebur128_loudness_global(st, &lufs), EBUR128_SUCCESS);
    ASSERT_EQ(ebur128_loudness_range(st, &lra), EBUR128_SUCCESS);
    for (unsigned ch = 0; ch < c.channels; ++ch) {
        double p = 0.0;
        // The library gives a linear peak per channel. The report has one peak for the whole file,
        // so the largest of them is the one to compare.
        ASSERT_EQ(ebur128_true_peak(st, ch, &p), EBUR128_SUCCESS);
        peak = std::max(peak, p);
    }
    ebur128_destroy(&st);

    EXPECT_NEAR(r["lufs"].get<double>(), lufs, 0.1);
    // Converts the linear peak to decibels, for example 0.5 to about -6.02 dB, to match the
    // report's unit.
    EXPECT_NEAR(r["true_peak_db"].get<double>(), 20.0 * std::log10(peak), 0.1);
    EXPECT_NEAR(r["lra"].get<double>(), lra, 0.5);
    EXPECT_EQ(r["sample_rate"], static_cast<int>(c.rate));
    EXPECT_EQ(r["channels"], static_cast<int>(c.channels));
}

// The cases spread over the three signal kinds, three sample rates and one to five channels
// without running every combination.
INSTANTIATE_TEST_SUITE_P(Signals, ReportAgainstLibebur128,
                         ::testing::Values(LoudnessCase{44100.0, 1, meter_test::Kind::Sine},
                                           LoudnessCase{44100.0, 2, meter_test::Kind::Stepped},
                                           LoudnessCase{48000.0, 3, meter_test::Kind::Noise},
                                           LoudnessCase{48000.0, 5, meter_test::Kind::Stepped},
                                           LoudnessCase{96000.0, 4, meter_test::Kind::Sine},
                                           LoudnessCase{96000.0, 2, meter_test::Kind::Stepped}),
                         [](const auto& p) {
                             // Test names may hold letters, digits and underscores and must be
                             // unique. The rate is cast to an integer because to_string of a
                             // double would add a decimal point, giving "44100.000000" instead of
                             // "44100".
                             return std::string(meter_test::kind_name(p.param.kind)) + "_" +
                                    std::to_string(static_cast<int>(p.param.rate)) + "_" +
                                    std::to_string(p.param.channels) + "ch";
                         });
#endif

TEST(AnalyzeFolder, WritesTheReportsOfWavFilesInNameOrder) {
    TempDir dir;
    // "b.wav" is written before "a.wav", so the order expected in the manifest cannot come from
    // the order of creation.
    write_fixture(dir / "b.wav", kFloatWav, testing::sine(44100, 2, 44100, 441.0, 0.3));
    write_fixture(dir / "a.wav", kFloatWav, testing::sine(22050, 1, 44100, 882.0, 0.5));
    // Not matched by "*.wav": these would fail the analysis if they were taken.
    testing::write_bytes(dir / "notes.txt", "not audio");
    testing::write_bytes(dir / ".hidden.wav", "not audio");
    testing::write_bytes(dir / "upper.WAV", "not audio");

    const Json manifest = analyze_folder(dir.path(), "digital", false);
    // The returned manifest has a single top-level key, with the reports in a list beneath it.
    ASSERT_EQ(keys_of(manifest), std::vector<std::string>{"tracks"});
    ASSERT_EQ(manifest["tracks"].size(), 2u);
    EXPECT_EQ(manifest["tracks"][0]["file"], "a.wav");
    EXPECT_EQ(manifest["tracks"][1]["file"], "b.wav");
    EXPECT_EQ(manifest["tracks"][0]["analyzed_target_lufs"], nullptr);
    EXPECT_EQ(manifest["tracks"][1]["proposed"]["target_lufs"], -8.0);  // neutral style, no target
    // Written as an indented manifest that reads back to the same value.
    const fs::path stored = dir / ".velmora" / "manifest.json";
    // The stored bytes are compared with the serialized return value, and the next check loads
    // them again. Together they show that the caller and later readers of the cache see the same
    // reports.
    EXPECT_EQ(testing::read_bytes(stored), manifest_text(manifest));
    EXPECT_EQ(load_manifest(stored), manifest);
}

// The damaged file sits between two good ones. "a.wav" has been analysed by the time "b.wav"
// fails, yet nothing of it is stored, because the manifest is written once, after the last file.
TEST(AnalyzeFolder, StopsAtTheFirstFailingFileWithoutWriting) {
    TempDir dir;
    write_fixture(dir / "a.wav", kFloatWav, testing::sine(44100, 2));
    testing::write_bytes(dir / "b.wav", "RIFF but not really a wave file");
    write_fixture(dir / "c.wav", kFloatWav, testing::sine(44100, 2));
    EXPECT_THROW(analyze_folder(dir.path()), DecodeError);
    // Not even the folder is created, so a failed run leaves the music folder as it was.
    EXPECT_FALSE(fs::exists(dir / ".velmora"));
}

}  // namespace
}  // namespace velmora::analyzer
