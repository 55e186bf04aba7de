// The engine's `render` command: argument checks and their codes, naming, the artifact
// folder, premeasured measurements and the result it answers.

#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "velmora/io/decode.hpp"
#include "velmora/mastering/fixtures.hpp"
#include "velmora/sidecar/handler_error.hpp"
#include "velmora/sidecar/handlers.hpp"
#include "velmora/streaming/render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora::sidecar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::TempDir;

// Swallows progress for the tests where only the answer or the error counts. Tests that check
// stages pass their own recorder instead.
const velmora::ProgressFn kQuiet = [](const std::string&, std::optional<double>, std::optional<std::string>) {};

using testsupport::ScopedEnv;

// Takes the `proposed` object as JSON text, so a case can state its chain inline. The default
// proposes a loudness target and no other key; text that is not valid JSON throws here, before the
// command runs.
Json chain_report(const char* proposed = R"({"target_lufs": -14})") {
    return testing::report_with(Json::parse(proposed));
}

// Directory iteration has no defined order, so the names are sorted before tests compare them with
// ElementsAre. The folder must exist, since the iterator throws on a missing one.
std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A fresh folder with one source file for each test. Member order matters: `source` is built from
// `dir`, and the constructor body writes the file only once both are ready.
struct Fixture {
    TempDir dir;
    fs::path source = dir / "song.wav";
    // An artifact folder in the environment wins over `output_dir`, as a later test shows. A value
    // inherited from the shell would therefore send these renders elsewhere and break the checks
    // on `out`.
    ScopedEnv no_artifacts{"CORVANE_ARTIFACT_DIR", nullptr};
    Fixture() { testing::write_float_wav(source, testing::tones(1.5, 2)); }
    // Starts from a valid request each time and lets `extra` replace top-level keys whole, without
    // merging. Passing {"report": "text"} thus drops the entire valid report, while {"bit_depth",
    // 16} adds a key and leaves the three base ones alone.
    Json args(Json extra = Json::object()) const {
        Json a = {{"path", source.string()}, {"report", chain_report()}, {"output_dir", (dir / "out").string()}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        return a;
    }
};

TEST(RenderCommand, RefusesMalformedArguments) {
    Fixture fx;
    { std::ofstream(fx.dir / "a-file") << "x"; }
    // Each row changes one argument of an otherwise valid request, so the answer can be tied to
    // that argument. `a-file` is a regular file, which makes creating `a-file/sub` fail in the
    // file system rather than in the argument checks. The noise gate row gets past those checks
    // and is refused by the renderer, hence MASTER_FAILED instead of BAD_REQUEST.
    const struct {
        Json extra;
        const char* code;
        const char* message;
    } cases[] = {
        {{{"report", {{"mode", "digital"}}}}, "BAD_REQUEST", "args.report.proposed must be present"},
        {{{"report", "text"}}, "BAD_REQUEST", "args.report.proposed must be present"},
        {{{"output_dir", 5}}, "BAD_REQUEST", "args.output_dir must be a string"},
        {{{"output_dir", (fx.dir / "a-file" / "sub").string()}}, "WRITE_FAILED", "could not create output_dir: "},
        {{{"measurements", Json::array()}}, "BAD_REQUEST", "args.measurements must be a measure result object or null"},
        {{{"measurements", {{"true_peak", 0.5}}}}, "BAD_REQUEST", "args.measurements is malformed: "},
        {{{"automation", {{"points", Json::array()}, {"ramp_seconds", 4}}}},
         "INVALID_AUTOMATION",
         "unsupported automation constants"},
        {{{"automation", {{"points", Json::object()}}}}, "INVALID_AUTOMATION", "invalid automation spec"},
        {{{"normalize", 1}}, "BAD_REQUEST", "args.normalize must be a boolean"},
        {{{"bit_depth", 20}}, "BAD_REQUEST", "bit_depth must be 16, 24, or 32, got 20"},
        {{{"report", chain_report(R"({"noise_gate_floor": 0})")}},
         "MASTER_FAILED",
         "render_streaming raised: streaming mastering does not support spectral noise gating yet; refusing before "
         "render output"},
        {{{"path", (fx.dir / "missing.wav").string()}}, "FILE_NOT_FOUND", "path does not exist"},
    };
    for (const auto& c : cases) {
        // Prints the overriding arguments on failure; without it a failing row could not be told
        // from its neighbours.
        SCOPED_TRACE(c.extra.dump());
        const auto [code, message] = handler_error([&] { dispatch("render", fx.args(c.extra), kQuiet); });
        EXPECT_EQ(code, c.code);
        // Only the start is compared, because rows ending in a colon are followed by detail that
        // depends on the system or the JSON library.
        EXPECT_THAT(message, ::testing::StartsWith(c.message));
    }
    // No master was written by any of them.
    if (fs::exists(fx.dir / "out")) {
        // ElementsAre without arguments matches only an empty list, so a leftover partial file
        // fails too. The existence check above is needed because a run may end before the folder
        // is made, and listing a missing folder throws.
        EXPECT_THAT(folder_names(fx.dir / "out"), ElementsAre());
    }
}

// The plain name is taken beforehand, so the render must move on to `_v2` and leave the older file
// in place. A fractional depth is cut down, not rounded: 24.9 yields a PCM_24 file.
TEST(RenderCommand, RendersWithVersionedNamesAndAnswersTheStreamingResult) {
    Fixture fx;
    fs::create_directories(fx.dir / "out");
    { std::ofstream(fx.dir / "out" / "song__mastered.wav") << "older"; }
    const Json data = dispatch("render", fx.args({{"bit_depth", 24.9}}), kQuiet);
    // The keys are collected in iteration order and matched in sequence, so this pins the order of
    // the members in the answer as well as their names. Adding or moving a member means changing
    // this list.
    std::vector<std::string> keys;
    for (const auto& [k, v] : data.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("file", "output_path", "streaming_render", "original_lufs", "original_peak",
                                  "mastered_lufs", "mastered_peak", "processing_log", "sample_rate", "channels",
                                  "processing_path", "streaming_passes", "streaming_mode",
                                  "streaming_capability_limited", "skipped_stages", "envelope"));
    EXPECT_EQ(data["output_path"], (fx.dir / "out" / "song__mastered_v2.wav").string());
    EXPECT_EQ(data["streaming_render"], true);
    // Two passes are the count without an A/B file; the next test asks for `write_ab` and gets
    // three.
    EXPECT_EQ(data["streaming_passes"], 2);
    EXPECT_EQ(read_audio_info(fx.dir / "out" / "song__mastered_v2.wav").subtype, "PCM_24");
    EXPECT_THAT(folder_names(fx.dir / "out"), ElementsAre("song__mastered.wav", "song__mastered_v2.wav"));
}

// Naming and pruning are checked together. With the plain name and `_v3` taken, the new master
// becomes `_v2`: the first free number, not the highest plus one. Afterwards the older `song__`
// masters and A/B file are gone, `_v3` included, while the file of another song stays.
TEST(RenderCommand, WritesIntoTheArtifactFolderAndPrunesOlderArtifacts) {
    Fixture fx;
    // Declared after the fixture, so it overrides the fixture's own setting of the same variable
    // and is undone before it.
    const ScopedEnv artifacts("CORVANE_ARTIFACT_DIR", (fx.dir / "artifacts").c_str());
    fs::create_directories(fx.dir / "artifacts");
    for (const char* old : {"song__mastered.wav", "song__mastered_v3.wav", "song__ref_ab.wav", "other__mastered.wav"})
        std::ofstream(fx.dir / "artifacts" / old) << "old";
    std::vector<std::string> stages;
    // Keeps the stage names alone, in order of arrival. The vector is captured by reference and
    // has to outlive the dispatch call.
    const velmora::ProgressFn progress = [&](const std::string& s, std::optional<double>, std::optional<std::string>) {
        stages.push_back(s);
    };
    const Json data = dispatch("render", fx.args({{"write_ab", true}, {"bit_depth", 16}}), progress);
    EXPECT_EQ(data["streaming_passes"], 3);
    EXPECT_EQ(data["output_path"], (fx.dir / "artifacts" / "song__mastered_v2.wav").string());
    EXPECT_THAT(folder_names(fx.dir / "artifacts"),
                ElementsAre("other__mastered.wav", "song__mastered_v2.wav", "song__ref_ab_v2.wav"));
    // The request still carries `output_dir`, yet that folder is not even created when an artifact
    // folder is set.
    EXPECT_FALSE(fs::exists(fx.dir / "out"));
    EXPECT_EQ(stages.front(), "measuring");
    EXPECT_EQ(stages.back(), "complete");
}

// A `measure` result sent back spares pass one, also for a silent file whose loudness went
// out as null.
TEST(RenderCommand, AcceptsMeasurementsSentBack) {
    Fixture fx;
    const auto silent = fx.dir / "silent.wav";
    testing::write_float_wav(silent, FloatBuffer(44100, 2));
    // Real measurements are taken first and then reshaped to look as they would after a trip
    // through JSON, which has no number for infinity.
    Json measured = measure_streaming(silent).to_dict();
    measured["integrated_lufs"] = nullptr;  // how the wire carries -infinity
    measured["duration_seconds"] = 1.0;     // extra keys of the `measure` result are ignored
    measured["processing_path"] = "streaming";
    std::vector<std::string> stages;
    const velmora::ProgressFn progress = [&](const std::string& s, std::optional<double>, std::optional<std::string>) {
        stages.push_back(s);
    };
    const Json data = dispatch("render", fx.args({{"path", silent.string()}, {"measurements", measured}}), progress);
    // A first stage of "rendering" in place of "measuring" is the evidence that the measuring pass
    // did not run.
    EXPECT_EQ(stages.front(), "rendering");
    // The null loudness is accepted on the way in and answered as null again. A silent file has no
    // finite loudness to scale from, so the log reports normalization as not applied.
    EXPECT_EQ(data["original_lufs"], nullptr);
    EXPECT_EQ(data["processing_log"][0], Json::parse(R"({"step":"Streaming normalization","applied":false})"));

    // Measurements of another file are refused as a failed render.
    const auto [code, message] = handler_error([&] {
        // No `path` is given, so the request falls back to song.wav while the measurements
        // describe silent.wav. The mismatch is found inside the renderer, which is why the code is
        // MASTER_FAILED.
        dispatch("render", fx.args({{"measurements", measured}}), kQuiet);
    });
    EXPECT_EQ(code, "MASTER_FAILED");
    EXPECT_EQ(message, "render_streaming raised: premeasured original does not match source or render window");
}

// Through the engine process: progress events without a percent, the chain's diagnostic
// lines on standard error, and the result.
TEST(RenderCommand, EngineAnswersWithProgressAndTheResult) {
    Fixture fx;
    const Json request = {{"id", "r1"},
                          {"cmd", "render"},
                          {"args", fx.args({{"report", chain_report(R"({"haas": {}, "stereo_width": 0.8})")}})}};
    // The newline ends the one request. TMPDIR points into the fixture's folder, so temporary
    // files placed by that variable stay with the test's other files.
    const auto r = testsupport::run_process({VELMORA_SIDECAR_EXE}, request.dump() + "\n",
                                            {{"TMPDIR", fx.dir.path().string()}, {"CORVANE_ARTIFACT_DIR", ""}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> details;
    Json result;
    std::istringstream lines(r.out);
    // Standard output must hold one JSON object per line. Any stray text there makes the parse
    // throw and fails the test, so diagnostics belong on standard error.
    for (std::string line; std::getline(lines, line);) {
        const Json e = Json::parse(line);
        if (e.value("event", "") == "progress") {
            EXPECT_FALSE(e.contains("percent") && !e["percent"].is_null()) << line;
            // Joins stage and detail with a bar so one list checks both. A missing or null detail
            // leaves the bar at the end, as in "measuring|".
            details.push_back(e.value("stage", "") + "|" +
                              (e.contains("detail") && e["detail"].is_string() ? e["detail"].get<std::string>() : ""));
        }
        if (e.value("event", "") == "result") result = e["data"];
    }
    // `result` stays null if no result event arrived. Stopping here avoids indexing into null and
    // prints the whole output instead.
    ASSERT_TRUE(result.is_object()) << r.out;
    EXPECT_EQ(result["streaming_render"], true);
    EXPECT_EQ(result["skipped_stages"], Json::parse(R"(["Skipped Haas"])"));
    // One percent over the whole render, in the one form: the chain's pass to 45 %, the master
    // written from 80 % to 100 %.
    EXPECT_THAT(details,
                ElementsAre("measuring|", "rendering|Rendering full mix", "rendering|Rendering full mix \u00b7 44%",
                            "rendering|Rendering full mix \u00b7 45%", "rendering|Rendering full mix \u00b7 80%",
                            "rendering|Rendering full mix \u00b7 99%", "rendering|Rendering full mix \u00b7 100%",
                            "complete|"));
    EXPECT_THAT(r.err, HasSubstr("[sidecar] streaming chain: Haas SKIPPED (not yet stateful)\n"));
    // The chain text proposes only `haas` and `stereo_width`, yet a mono bass stage comes first in
    // the chain that ran. Haas is absent from it because it was skipped.
    EXPECT_THAT(r.err, HasSubstr("[sidecar] streaming render chain: StatefulMonoBass \u2192 StatefulStereoWidth\n"));
    EXPECT_THAT(r.err, HasSubstr("[sidecar] streaming render skipped: Haas\n"));
}

}  // namespace
}  // namespace velmora::sidecar
