// A short master and render through the real engine process, each request as the page sends it
// with the report `analyze` proposed for the file (every stage switched on, so every scheduling
// route of the chain runs). Under ThreadSanitizer (`make tsan-engine`) a report ends the engine
// with a failing status, which this test sees. Also the engine as the process table shows it
// after its restart for the huge-page heap: its own name, and no allocator tuning handed on.

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "velmora/core/json.hpp"
#include "velmora/mastering/fixtures.hpp"
#include "velmora/sidecar/every_stage.hpp"
#include "velmora/sidecar/live_engine.hpp"
#include "velmora/sidecar/startup.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The engine restarts itself at start; the name the process table shows is still the program's
// (a restart through /proc/self/exe would show "exe").
TEST(EngineRun, KeepsItsOwnNameAfterItsRestart) {
    TempDir dir;
    velmora::testing::LiveEngine live({{"TMPDIR", dir.path().string()}});
    ASSERT_TRUE(live.ready());
    const fs::path proc = "/proc/" + std::to_string(live.pid());
    EXPECT_EQ(file_text(proc / "comm"), fs::path(VELMORA_SIDECAR_EXE).filename().string().substr(0, 15) + "\n");
    EXPECT_EQ(fs::read_symlink(proc / "exe"), fs::path(VELMORA_SIDECAR_EXE));
    // The restart happened: the setting is in the environment the restarted program was given.
    EXPECT_NE(file_text(proc / "environ").find("glibc.malloc.hugetlb=1"), std::string::npos);
}

// What a restarted engine starts inherits the environment the engine was given, without the
// allocator setting of the restart: a child (env printing its environment) started right after
// the restarted program's first call, with and without a GLIBC_TUNABLES of the user's own.
TEST(EngineRun, HandsNoAllocatorTuningToWhatItStarts) {
    const struct {
        const char* name;
        const char* before;  // the marker as the restart leaves it
        const char* want;    // GLIBC_TUNABLES in the child's environment, or none
    } cases[] = {
        {"unset before", "", nullptr},
        {"the user's own", "=glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::setenv("VELMORA_TUNABLES_BEFORE_RESTART", c.before, 1);
            ::setenv("GLIBC_TUNABLES",
                     (std::string(c.before).empty() ? std::string() : std::string(c.before + 1) + ":")
                         .append("glibc.malloc.hugetlb=1")
                         .c_str(),
                     1);
            char self[] = "velmora-sidecar";
            char* argv[] = {self, nullptr};
            sidecar::restart_with_huge_page_heap(1, argv);
            ::execl("/usr/bin/env", "env", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string env;
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) env.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(env.find("VELMORA_TUNABLES_BEFORE_RESTART"), std::string::npos) << env;
        EXPECT_EQ(env.find("hugetlb"), std::string::npos) << env;
        if (c.want)
            EXPECT_NE(env.find(std::string("\nGLIBC_TUNABLES=") + c.want + "\n"), std::string::npos) << env;
        else
            EXPECT_EQ(env.find("GLIBC_TUNABLES="), std::string::npos) << env;
    }
}

}  // namespace
}  // namespace velmora
