// The engine's threads through the engine process: VELMORA_THREADS caps the render too, and a
// thread the system refuses ends the request with an error line or a smaller pool, never an
// abort of the process.

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "velmora/core/json.hpp"
#include "velmora/mastering/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Stateful stages with per-block loops, so an uncapped render runs several stage threads.
constexpr const char* kChain = R"({"eq":[{"freq":3500,"gain_db":-2.0,"q":1.4}],
    "saturation_drive":0.2,"compression":{"threshold_db":-14.0,"ratio":1.8,"attack_ms":2.0,"release_ms":150.0},
    "mono_bass_hz":120,"target_lufs":-11.0,"ceiling":-0.5})";

struct EngineRun {
    testsupport::ProcessResult process;
    Json last;                     ///< the last line on standard output
    std::size_t most_threads = 0;  ///< the most threads the process had at once
    std::size_t peak_kib = 0;      ///< its peak address space (VmPeak)
};

// The engine answering one request, started by `/bin/sh -c` so that `limits` (shell commands,
// `ulimit` ones) apply to it alone; its threads and address space sampled about every millisecond.
EngineRun engine(const Json& request, const std::string& threads, const std::string& limits = "") {
    const std::string script = (limits.empty() ? "" : limits + " && ") + "exec \"$0\"";
    EngineRun run;
    run.process =
        testsupport::run_process({"/bin/sh", "-c", script, VELMORA_SIDECAR_EXE}, request.dump() + "\n",
                                 {{"VELMORA_THREADS", threads}, {"CORVANE_ARTIFACT_DIR", ""}}, [&](pid_t pid) {
                                     std::error_code ec;
                                     std::size_t n = 0;
                                     for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
                                          !ec && it != end; it.increment(ec))
                                         ++n;
                                     run.most_threads = std::max(run.most_threads, n);
                                     std::ifstream status("/proc/" + std::to_string(pid) + "/status");
                                     for (std::string line; std::getline(status, line);)
                                         if (line.rfind("VmPeak:", 0) == 0)
                                             run.peak_kib = std::max(run.peak_kib, std::stoul(line.substr(7)));
                                 });
    std::istringstream lines(run.process.out);
    std::string last;
    for (std::string line; std::getline(lines, line);) last = line;
    run.last = Json::parse(last, nullptr, false);
    if (!run.last.is_object()) run.last = Json::object();
    return run;
}

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Requests {
    TempDir dir;
    fs::path source = dir / "mix.wav";
    Requests() { testing::write_float_wav(source, testing::pink_with_kicks(6.0, 2, 0.5)); }
    Json render(const std::string& folder) const {
        return {{"id", "r"},
                {"cmd", "render"},
                {"args",
                 {{"path", source.string()},
                  {"report", testing::report_with(Json::parse(kChain))},
                  {"output_dir", (dir / folder).string()}}}};
    }
    Json analyze() const { return {{"id", "a"}, {"cmd", "analyze"}, {"args", {{"path", source.string()}}}}; }
};

TEST(EngineThreads, OneThreadCapsTheRenderAndWritesTheSameMaster) {
    Requests rq;
    const EngineRun one = engine(rq.render("one"), "1");
    const EngineRun every = engine(rq.render("every"), "64");
    for (const EngineRun* r : {&one, &every}) {
        ASSERT_EQ(r->process.exit_status, 0) << r->process.err;
        ASSERT_EQ(r->last.value("event", ""), "result") << r->process.out;
    }
    // The request's own thread and its heartbeat, nothing else.
    EXPECT_LE(one.most_threads, 2u);
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(every.most_threads, 2u);  // the count does see threads
    }
    const std::string master = bytes_of(one.last["data"]["output_path"].get<std::string>());
    EXPECT_GT(master.size(), 1000u);
    EXPECT_EQ(master, bytes_of(every.last["data"]["output_path"].get<std::string>()));
}

// Every thread's stack is made 1 GiB (threads take their stack size from the stack limit), and
// the address space is capped half a stack above what a run with one worker needs: the
// heartbeat's thread still starts, and every worker or stage thread after it is refused.
TEST(EngineThreads, ARefusedThreadGivesAnAnswerNotAnAbort) {
    Requests rq;
    const std::string stacks = "ulimit -s 1048576";
    for (const Json& request : {rq.analyze(), rq.render("refused")}) {
        SCOPED_TRACE(request["cmd"].get<std::string>());
        const EngineRun alone = engine(request, "1", stacks);
        ASSERT_EQ(alone.process.exit_status, 0) << alone.process.err;
        ASSERT_EQ(alone.last.value("event", ""), "result") << alone.process.out;
        ASSERT_GT(alone.peak_kib, 1048576u);  // the heartbeat's stack is in it
        const EngineRun refused =
            engine(request, "", stacks + " && ulimit -v " + std::to_string(alone.peak_kib + 512 * 1024));
        EXPECT_EQ(refused.process.signal, 0) << refused.process.err;
        EXPECT_EQ(refused.process.exit_status, 0) << refused.process.err;
        EXPECT_EQ(refused.process.err.find("terminate called"), std::string::npos) << refused.process.err;
        EXPECT_EQ(refused.last.value("id", ""), request["id"]) << refused.process.out;
        const std::string event = refused.last.value("event", "");
        EXPECT_TRUE(event == "result" || event == "error") << refused.process.out;
    }
}

}  // namespace
}  // namespace velmora
