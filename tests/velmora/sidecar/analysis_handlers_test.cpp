// The `analyze` and `measure` commands: argument checks, failure codes, their results over the
// line protocol of the real engine, and their diagnostic lines.
#include "velmora/sidecar/analysis_handlers.hpp"

#include "support/subprocess.hpp"
#include "velmora/analysis/report_keys.hpp"
#include "velmora/analysis/synth.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/io/audio_fixtures.hpp"
#include "velmora/io/manifest.hpp"
#include "velmora/sidecar/handlers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::sidecar {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_fixture;

constexpr int kFloatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
const std::string kEngine = VELMORA_SIDECAR_EXE;

const velmora::ProgressFn kNoProgress = [](const std::string&, std::optional<double>, std::optional<std::string>) {};

using testing::kReportKeys;

const std::vector<std::string> kMeasureKeys{"integrated_lufs",
                                            "true_peak",
                                            "rms",
                                            "peak",
                                            "crest_db",
                                            "short_term",
                                            "envelope",
                                            "level_change_suggestions",
                                            "source_path",
                                            "start_frame",
                                            "total_frames",
                                            "sample_rate",
                                            "duration_seconds",
                                            "channels",
                                            "processing_path"};

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

void expect_handler_error(const std::function<void()>& f, const char* code, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no failure, expected " << message;
    } catch (const HandlerError& e) {
        EXPECT_STREQ(e.code_text(), code);
        EXPECT_EQ(e.what(), message);
    }
}

std::vector<Json> event_lines(const std::string& out) {
    std::vector<Json> events;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) events.push_back(Json::parse(line));
    return events;
}

std::string request(const std::string& id, const std::string& cmd, const Json& args) {
    return Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
}

// A 10 s stereo drum groove (long enough for the rhythm measurement).
FloatBuffer groove() {
    const std::vector<float> mono = test_synth::drum_groove(124.0, 10.0, 44100.0);
    FloatBuffer out(mono.size(), 2);
    for (std::size_t f = 0; f < mono.size(); ++f) out(f, 0) = out(f, 1) = 0.5f * mono[f];
    return out;
}

TEST(AnalyzeCommand, OverTheLineProtocolReportsStagesThenTheReport) {
    TempDir dir;
    write_fixture(dir / "groove.wav", kFloatWav, groove());
    const auto r =
        testsupport::run_process({kEngine}, request("a1", "analyze", Json{{"path", (dir / "groove.wav").string()}}),
                                 {{"TMPDIR", dir.path().string()}});
    ASSERT_EQ(r.exit_status, 0) << r.err;

    const auto events = event_lines(r.out);
    ASSERT_EQ(events.size(), 7u) << r.out;
    std::vector<std::string> stages;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(keys_of(events[i]), (std::vector<std::string>{"id", "event", "stage"}));
        stages.push_back(events[i]["stage"].get<std::string>());
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"reading", "measuring_loudness", "spectral_balance", "rhythm_and_genre",
                                                "proposing"}));
    const Json& result = events.back();
    ASSERT_EQ(result["event"], "result") << r.out;
    const Json& report = result["data"];
    EXPECT_EQ(keys_of(report), kReportKeys);
    EXPECT_EQ(report["mode"], "digital");  // defaults when the keys are missing
    EXPECT_EQ(report["analysis_path"], "full_buffer");
    EXPECT_GT(report["rhythm"]["bpm"].get<double>(), 0.0);

    // The diagnostic line sizes the report as JSON text with blanks after commas and colons.
    const std::regex line(R"(\[sidecar\] _analyze: full-buffer route, total=(\d+)KB\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, line)) << r.err;
    EXPECT_EQ(std::stoul(m[1].str()), spaced_json_text(report).size() / 1024);
}

TEST(MeasureCommand, ShortAndSilentFilesOverTheLineProtocol) {
    TempDir dir;
    write_fixture(dir / "tone.wav", kFloatWav, testing::sine(2 * 44100, 2));
    write_fixture(dir / "silence.wav", kFloatWav, FloatBuffer(44100, 1));
    const auto r =
        testsupport::run_process({kEngine},
                                 request("m1", "measure", Json{{"path", (dir / "tone.wav").string()}}) +
                                     request("m2", "measure", Json{{"path", (dir / "silence.wav").string()}}),
                                 {{"TMPDIR", dir.path().string()}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto events = event_lines(r.out);
    ASSERT_EQ(events.size(), 5u) << r.out;
    EXPECT_EQ(events[1]["stage"], "measuring");

    const Json& tone = events[2]["data"];
    EXPECT_EQ(keys_of(tone), kMeasureKeys);
    EXPECT_EQ(tone["duration_seconds"], 2.0);
    EXPECT_EQ(tone["channels"], 2);
    EXPECT_EQ(tone["processing_path"], "streaming");
    EXPECT_EQ(tone["total_frames"], 2 * 44100);
    EXPECT_EQ(tone["source_path"], fs::canonical(dir / "tone.wav").string());
    EXPECT_TRUE(tone["integrated_lufs"].is_number());

    const Json& silence = events[4]["data"];
    EXPECT_EQ(keys_of(silence), kMeasureKeys);
    EXPECT_TRUE(silence["integrated_lufs"].is_null());
    EXPECT_EQ(silence["channels"], 1);

    const std::regex lines(R"(\[sidecar\] _measure: duration=2\.0s, envelope_points=(\d+), result_size=(\d+)KB\n)"
                           R"(\[sidecar\] _measure: duration=1\.0s, envelope_points=\d+, result_size=\d+KB\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, lines)) << r.err;
    EXPECT_EQ(std::stoul(m[1].str()), tone["envelope"].size());
    EXPECT_EQ(std::stoul(m[2].str()), spaced_json_text(tone).size() / 1024);
}

TEST(AnalyzeCommand, ArgumentsAreCheckedBeforeAnyReading) {
    TempDir dir;
    // Not audio: reading it would fail with UNSUPPORTED_FORMAT, so each refusal below comes first.
    testing::write_bytes(dir / "notes.txt", "text");
    const std::string path = (dir / "notes.txt").string();
    struct Case {
        Json args;
        const char* code;
        std::string message;
    };
    const std::vector<Case> cases{
        {Json::object(), "BAD_REQUEST", "args.path must be a string"},
        {Json{{"path", 7}}, "BAD_REQUEST", "args.path must be a string"},
        {Json{{"path", (dir / "gone.wav").string()}}, "FILE_NOT_FOUND",
         "path does not exist: " + (dir / "gone.wav").string()},
        {Json{{"path", path}, {"mode", "stereo"}}, "BAD_REQUEST", "mode must be 'digital' or 'vinyl', got 'stereo'"},
        {Json{{"path", path}, {"mode", "Digital"}}, "BAD_REQUEST", "mode must be 'digital' or 'vinyl', got 'Digital'"},
        {Json{{"path", path}, {"style", "loud"}}, "BAD_REQUEST",
         "style must be 'neutral', 'gentle', or 'aggressive', got 'loud'"},
        {Json{{"path", path}, {"style", 2}}, "BAD_REQUEST",
         "style must be 'neutral', 'gentle', or 'aggressive', got 2"},
        {Json{{"path", path}, {"target_lufs", "-14"}}, "BAD_REQUEST", "args.target_lufs must be a number"},
        {Json{{"path", path}, {"target_lufs", Json::array()}}, "BAD_REQUEST", "args.target_lufs must be a number"},
        {Json{{"path", path}, {"target_lufs", nullptr}}, "UNSUPPORTED_FORMAT",
         "unsupported audio format '.txt' \u2014 supported: WAV, FLAC, AIFF, OGG, MP3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        expect_handler_error([&] { dispatch("analyze", c.args, kNoProgress); }, c.code, c.message);
    }
    expect_handler_error(
        [&] {
            dispatch("measure", Json{{"path", path}}, kNoProgress);
        },
        "UNSUPPORTED_FORMAT", "unsupported audio format '.txt' \u2014 supported: WAV, FLAC, AIFF, OGG, MP3");
    expect_handler_error(
        [&] {
            dispatch("measure", Json{{"path", 1}}, kNoProgress);
        },
        "BAD_REQUEST", "args.path must be a string");
}

TEST(AnalyzeCommand, UnreadableSamplesAndFailuresOfTheAnalysisHaveTheirCodes) {
    TempDir dir;
    FloatBuffer with_nan = testing::sine(4410, 2);
    with_nan(100, 0) = std::numeric_limits<float>::quiet_NaN();
    write_fixture(dir / "nan.wav", kFloatWav, with_nan);
    write_fixture(dir / "empty.wav", kFloatWav, FloatBuffer(0, 2));
    testing::write_bytes(dir / "garbage.wav", "RIFF....WAVEjunk");
    write_fixture(dir / "six.wav", kFloatWav, testing::sine(4410, 6));

    auto analyze_path = [&](const char* name) {
        dispatch("analyze", Json{{"path", (dir / name).string()}}, kNoProgress);
    };
    expect_handler_error([&] { analyze_path("nan.wav"); }, "UNREADABLE", "file contains invalid (NaN/Inf) samples");
    expect_handler_error([&] { analyze_path("empty.wav"); }, "UNREADABLE", "file contains no audio");
    try {
        analyze_path("garbage.wav");
        ADD_FAILURE() << "garbage must not analyse";
    } catch (const HandlerError& e) {
        EXPECT_STREQ(e.code_text(), "UNREADABLE");
        EXPECT_EQ(std::string(e.what()).rfind("could not read audio: ", 0), 0u) << e.what();
    }
    // The loudness meter takes at most five channels; its refusal is a failure of the analysis.
    expect_handler_error([&] { analyze_path("six.wav"); }, "ANALYZE_FAILED",
                         "analyze_track raised: loudness measurement supports 1 to 5 channels");
    expect_handler_error(
        [&] {
            dispatch("measure", Json{{"path", (dir / "six.wav").string()}}, kNoProgress);
        },
        "MEASURE_FAILED", "measure_streaming raised: StreamingMeter supports at most 5 channels");
}

TEST(AnalyzeCommand, TargetModeAndStyleReachTheReport) {
    TempDir dir;
    write_fixture(dir / "tone.wav", kFloatWav, testing::sine(44100, 2));
    const std::string path = (dir / "tone.wav").string();
    std::vector<std::string> stages;
    const velmora::ProgressFn progress = [&](const std::string& s, std::optional<double> pct,
                                             std::optional<std::string> detail) {
        EXPECT_FALSE(pct.has_value());
        EXPECT_FALSE(detail.has_value());
        stages.push_back(s);
    };
    const Json r = dispatch(
        "analyze", Json{{"path", path}, {"mode", "vinyl"}, {"style", "gentle"}, {"target_lufs", -14}}, progress);
    EXPECT_EQ(stages.size(), 5u);
    EXPECT_EQ(r["mode"], "vinyl");
    EXPECT_TRUE(r["analyzed_target_lufs"].is_number_float());
    EXPECT_EQ(r["analyzed_target_lufs"], -14.0);
    EXPECT_EQ(r["proposed"]["target_lufs"], -14.0);
    EXPECT_EQ(r["proposed"]["highpass_freq"], 28);   // vinyl mode
    EXPECT_EQ(r["proposed"]["compression"], false);  // gentle style

    const Json neutral = dispatch("analyze", Json{{"path", path}}, kNoProgress);
    EXPECT_EQ(neutral["analyzed_target_lufs"], nullptr);
    EXPECT_EQ(neutral["proposed"]["target_lufs"], -8.0);
}

TEST(AnalysisDiagnostics, StreamingReportsNameTheirMeasurements) {
    Json report = Json::object();
    report["file"] = "x.wav";
    report["duration_seconds"] = 3725.25;
    Json sm = Json::object();
    sm["envelope"] = Json::array({Json::array({0.0, -0.5, 0.5}), Json::array({1.0, -0.25, 0.25})});
    sm["pad"] = std::string(3000, 'x');
    report["streaming_measurements"] = sm;
    const std::string expected =
        "[sidecar] _analyze: streaming route, duration=3725.2s, envelope_points=2, "
        "streaming_meas=" +
        std::to_string(spaced_json_text(sm).size() / 1024) +
        "KB, total=" + std::to_string(spaced_json_text(report).size() / 1024) + "KB";
    EXPECT_EQ(analyze_diagnostic(report), expected);
    // An empty measurements object counts as the full-buffer route.
    report["streaming_measurements"] = Json::object();
    EXPECT_EQ(analyze_diagnostic(report), "[sidecar] _analyze: full-buffer route, total=0KB");
}

}  // namespace
}  // namespace velmora::sidecar
