// A short master and render through the real engine process, each request as the page sends it
// with the report `analyze` proposed for the file (every stage switched on, so every scheduling
// route of the chain runs). Under ThreadSanitizer (`make tsan-engine`) a report ends the engine
// with a failing status, which this test sees.

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "velmora/core/json.hpp"
#include "velmora/mastering/fixtures.hpp"
#include "velmora/sidecar/every_stage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// The engine answering `requests` (one line each) and ending at the end of its input; every
// line it printed, parsed.
struct Answers {
    testsupport::ProcessResult process;
    std::vector<Json> results;  ///< result and error events, in order
};
Answers engine(const std::vector<Json>& requests, const fs::path& tmp) {
    std::string input;
    for (const Json& r : requests) input += r.dump() + "\n";
    Answers a;
    a.process = testsupport::run_process({VELMORA_SIDECAR_EXE}, input,
                                         {{"TMPDIR", tmp.string()}, {"CORVANE_ARTIFACT_DIR", ""}});
    std::istringstream lines(a.process.out);
    for (std::string line; std::getline(lines, line);) {
        const Json e = Json::parse(line, nullptr, false);
        if (e.is_object() && (e.value("event", "") == "result" || e.value("event", "") == "error"))
            a.results.push_back(e);
    }
    return a;
}

TEST(EngineRun, MastersAndRendersWhatAnalyzeProposed) {
    TempDir dir;
    const fs::path source = dir / "mix.wav";
    testing::write_float_wav(source, testing::pink_with_kicks(6.0, 2, 0.5));
    fs::create_directories(dir / "tmp");

    const Answers analysed = engine(
        {{{"id", "a"},
          {"cmd", "analyze"},
          {"args", {{"path", source.string()}, {"mode", "digital"}, {"style", "neutral"}, {"target_lufs", -10.0}}}}},
        dir / "tmp");
    ASSERT_EQ(analysed.process.exit_status, 0) << analysed.process.err;
    ASSERT_EQ(analysed.results.size(), 1u) << analysed.process.out;
    ASSERT_EQ(analysed.results[0].value("event", ""), "result") << analysed.process.out;
    Json report = analysed.results[0]["data"];
    testing::switch_every_stage_on(report["proposed"]);
    report["proposed"]["target_lufs"] = -10.0;  // as the page sends its chosen target and ceiling
    report["proposed"]["ceiling"] = -0.5;

    const Json master = {{"id", "m"},
                         {"cmd", "master"},
                         {"args",
                          {{"path", source.string()},
                           {"report", report},
                           {"target_lufs", -10.0},
                           {"write_ab", false},
                           {"overwrite", false},
                           {"normalize", true}}}};
    // The streaming route refuses the whole-file DC offset removal.
    Json streamed = report;
    streamed["proposed"]["dc_offset_removal"] = false;
    const Json render = {
        {"id", "r"},
        {"cmd", "render"},
        {"args", {{"path", source.string()}, {"report", streamed}, {"output_dir", (dir / "renders").string()}}}};
    const Answers done = engine({master, render}, dir / "tmp");
    EXPECT_EQ(done.process.exit_status, 0) << done.process.err;
    EXPECT_EQ(done.process.err.find("ThreadSanitizer"), std::string::npos) << done.process.err;
    ASSERT_EQ(done.results.size(), 2u) << done.process.out.substr(0, 2000);
    for (const Json& r : done.results) {
        SCOPED_TRACE(r.value("id", ""));
        ASSERT_EQ(r.value("event", ""), "result") << r.dump().substr(0, 400);
        EXPECT_TRUE(fs::exists(r["data"]["output_path"].get<std::string>()));
    }
    EXPECT_EQ(done.results[0]["data"]["frames"], 6 * 44100);
    EXPECT_EQ(done.results[1]["data"]["streaming_render"], true);
}

}  // namespace
}  // namespace velmora
