// The supervisor with a real child: the engine of this build tree and a scripted stand-in
// (fake_engine.py), started by the headless harness as the desktop program starts them; plus
// the child-process handle, the choice of program and the engine's environment.
#include "desktop/support/harness.hpp"
#include "desktop/support/live_harness.hpp"
#include "sidecar/process.hpp"
#include "sidecar/spawn.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using corvane_shell::Json;
using corvane_test::LiveHarness;
using corvane_test::TempDir;
using namespace corvane_lib::sidecar;

// The script is found next to this source file, so the source tree has to be present when the
// tests run.
const fs::path kFakeEngine = fs::path(__FILE__).parent_path() / "fake_engine.py";

// This is a macro because GTEST_SKIP returns from the function it stands in. Inside a helper
// function it would leave the helper and the test would run on.
#define REQUIRE_DEVELOPMENT_BUILD() \
    if (!development_engine_build()) GTEST_SKIP() << "a release build starts only an installed engine"

// The override variable makes the shell start the script, and the mode variable, passed down
// through the environment, selects how the script behaves.
std::map<std::string, std::string> fake(const std::string& mode) {
    return {{kEngineOverrideVariable, kFakeEngine.string()}, {"FAKE_ENGINE_MODE", mode}};
}

// Builds the event the page receives when the engine is lost, for comparison as a whole.
Json crash(const std::string& message) { return Json{{"event", "sidecar_crashed"}, {"message", message}}; }

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The pids the stand-in engines reported on their standard error, in start order.
std::vector<pid_t> fake_pids(const std::string& log) {
    // A process that was started but has not reported yet is missing here, so this can be shorter
    // than the number of starts in the log.
    std::vector<pid_t> pids;
    std::regex re(R"(\[sidecar stderr\] \[fake\] pid (\d+))");
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) pids.push_back(std::stoi((*it)[1]));
    return pids;
}

// The diagnostics arrive on their own pipe: waits (round trip by round trip) until `n` stand-ins
// have reported their pids.
std::vector<pid_t> wait_for_pids(LiveHarness& h, std::size_t n) {
    std::vector<pid_t> pids;
    // The loop gives up after 1000 round trips and returns what it has, so callers assert the size
    // before they index the result.
    for (int i = 0; i < 1000 && (pids = fake_pids(h.log())).size() < n; ++i) h.call("get_boot_status");
    return pids;
}

bool process_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }  // a zombie still has its entry

TEST(EngineRun, TheBuiltEngineBootsAndAnswers) {
    REQUIRE_DEVELOPMENT_BUILD();
    TempDir data;
    LiveHarness h(data.path(), {{kEngineOverrideVariable, ""}});  // no override: this build tree's engine
    ASSERT_TRUE(h.wait_for_event("event", "ready"));
    ASSERT_TRUE(h.wait_for_event("event", "boot_phase"));
    EXPECT_EQ(h.call("get_boot_status")["value"], Json::parse(R"({"status":"ready","version":"1.3.10"})"));
    // The null value only says that the request was accepted. The engine's reply comes separately,
    // as an event carrying the request's own id.
    EXPECT_EQ(h.call("send_command", {{"payload", R"({"id":"p","cmd":"ping"})"}})["value"], nullptr);
    auto pong = h.wait_for_event("id", "p");
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["event"], "result");
    EXPECT_EQ(h.finish(), 0);
    const std::string log = h.log();
    // With no override and an error text in place of the resource folder, the lookup is left with
    // the engine of the build tree, which is the program the log has to name.
    EXPECT_NE(log.find(" [shell] spawning sidecar: " + resolve_sidecar_command(nullptr, std::string("none")).program +
                       " []\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[sidecar stderr] [sidecar] boot: interpreter up, importing DSP libs\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[shell] sidecar ready (v1.3.10)\n"), std::string::npos) << log;
}

TEST(EngineRun, AnalyzeThenMasterWithTheBuiltEngineFillsTheMasterStore) {
    REQUIRE_DEVELOPMENT_BUILD();
    TempDir data;
    const fs::path wav = data.path() / "tone.wav";
    // Three seconds of a 220 Hz sine in stereo at 44100 Hz. The store is checked for the same rate
    // and channel count at the end.
    ASSERT_EQ(
        std::system(("sox -n -r 44100 -c 2 -b 16 '" + wav.string() + "' synth 3 sine 220 vol 0.3 2>/dev/null").c_str()),
        0);
    LiveHarness h(data.path(), {{kEngineOverrideVariable, ""}});
    ASSERT_TRUE(h.wait_for_event("event", "ready"));

    const Json analyze = {{"id", "a"}, {"cmd", "analyze"}, {"args", {{"path", wav.string()}}}};
    EXPECT_EQ(h.call("send_command", {{"payload", analyze.dump()}})["value"], nullptr);
    std::optional<Json> report;
    // The argument nth picks the nth event with this id, so the loop steps through the progress
    // events and stops at the first other event or at a timeout.
    for (int nth = 1; nth < 100; ++nth) {  // progress events first, then the result
        report = h.wait_for_event("id", "a", nth, std::chrono::seconds(120));
        if (!report || (*report)["event"] != "progress") break;
    }
    ASSERT_TRUE(report);
    ASSERT_EQ((*report)["event"], "result") << report->dump();

    // The report from the analysis is passed on unchanged as input to the mastering request, so
    // the two jobs have to run in this order.
    const Json master = {
        {"id", "m"}, {"cmd", "master"}, {"args", {{"path", wav.string()}, {"report", (*report)["data"]}}}};
    EXPECT_EQ(h.call("send_command", {{"payload", master.dump()}})["value"], nullptr);
    std::optional<Json> result;
    for (int nth = 1; nth < 100; ++nth) {  // progress events first, then the result
        result = h.wait_for_event("id", "m", nth, std::chrono::seconds(120));
        if (!result || (*result)["event"] != "progress") break;
    }
    ASSERT_TRUE(result);
    ASSERT_EQ((*result)["event"], "result") << result->dump();
    // The result sent to the page must not carry the encoded audio.
    EXPECT_FALSE((*result)["data"].contains("audio_b64"));

    const Json state = h.call("get_audio_state")["value"];
    EXPECT_EQ(state["sample_rate"], 44100) << state.dump();
    EXPECT_EQ(state["channels"], 2);
    // The engine wrote the master into the application's artifact folder, and the record names it.
    const fs::path artifact = data.path() / "com.corvane.studio" / "artifacts" / "tone__mastered";
    EXPECT_TRUE(fs::exists(artifact));
    ASSERT_TRUE(state["artifact_path"].is_string()) << state.dump();
    // Both paths are canonicalised, so a symbolic link in the temporary folder's path cannot make
    // equal locations differ.
    EXPECT_EQ(fs::weakly_canonical(state["artifact_path"].get<std::string>()), fs::weakly_canonical(artifact));
    EXPECT_EQ(h.finish(), 0);
}

TEST(EngineRun, ImportPhaseComesBeforeADelayedReady) {
    REQUIRE_DEVELOPMENT_BUILD();
    TempDir data;
    LiveHarness h(data.path(), fake("ready_on_request"));
    ASSERT_TRUE(h.wait_for_event("event", "boot_phase"));
    EXPECT_EQ(h.call("get_boot_status")["value"], Json::parse(R"({"status":"booting"})"));
    // A request before `ready` reaches the engine: here it lets the engine announce itself.
    EXPECT_EQ(h.call("send_command", {{"payload", R"({"id":"p","cmd":"ping"})"}})["value"], nullptr);
    ASSERT_TRUE(h.wait_for_event("id", "p"));
    auto ev = h.events();
    // Exactly three events are expected: the phase, the ready message released by the ping, and
    // then the ping's own result.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0], Json::parse(R"({"event":"boot_phase","phase":"imports"})"));
    EXPECT_EQ(ev[1], Json::parse(R"({"event":"ready","version":"1.3.10"})"));
    EXPECT_EQ(ev[2]["data"], Json::parse(R"({"pong":true})"));
}

// A version mismatch is final: the engine is stopped, the message becomes the boot status, and no
// second start is tried.
TEST(EngineRun, AWrongVersionStopsAndReapsTheEngine) {
    REQUIRE_DEVELOPMENT_BUILD();
    TempDir data;
    LiveHarness h(data.path(), fake("wrong_version"));
    const std::string message = "audio engine version 9.9.9 does not match app version 1.3.10 - reinstall";
    ASSERT_TRUE(h.wait_for_event("message", message));
    EXPECT_EQ(h.call("get_boot_status")["value"], (Json{{"status", "crashed"}, {"message", message}}));
    // The pid arrives over standard error, independently of the crash event, so it has to be
    // waited for even though the crash is already known.
    auto pids = wait_for_pids(h, 1);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_FALSE(process_exists(pids[0]));  // killed and reaped, no zombie
    // Its input is still in the slot: a request fails with the closed pipe's text.
    EXPECT_EQ(h.call("send_command", {{"payload", R"({"id":"x","cmd":"ping"})"}})["error"], "Broken pipe");
    EXPECT_EQ(h.finish(), 0);
    for (const auto& e : h.events()) EXPECT_NE(e.value("event", ""), "ready");  // the wrong `ready` is not forwarded
    // One start in the log shows that the single respawn, meant for an engine that dies before it
    // is ready, was not used here.
    EXPECT_EQ(count(h.log(), "[shell] spawning sidecar: "), 1u);
}

// The first death before ready is answered with a silent second start. Only the second death is
// reported to the page and sets the crashed status.
TEST(EngineRun, DyingBeforeReadyTwiceRespawnsOnceThenCrashes) {
    REQUIRE_DEVELOPMENT_BUILD();
    TempDir data;
    LiveHarness h(data.path(), fake("dies_before_ready"));
    ASSERT_TRUE(h.wait_for_event("message", "stdout closed"));
    EXPECT_EQ(h.call("get_boot_status")["value"], Json::parse(R"({"status":"crashed","message":"stdout closed"})"));
    EXPECT_EQ(h.finish(), 0);
    const std::string log = h.log();
    // Both starts run the same program, and each of them ends with exit code 3.
    EXPECT_EQ(count(log, "[shell] spawning sidecar: " + kFakeEngine.string() + " []\n"), 2u) << log;
    EXPECT_EQ(count(log, "[shell] sidecar died before ready - respawning once\n"), 1u) << log;
    EXPECT_EQ(count(log, "[shell] sidecar exit status: exit code: 3\n"), 2u) << log;
    std::vector<Json> crashes;
    for (const auto& e : h.events())
        if (e.value("event", "") == "sidecar_crashed") crashes.push_back(e);
    // Comparing the whole list shows that the first death produced no crash event of its own.
    EXPECT_EQ(crashes, std::vector<Json>{crash("stdout closed")});
}

TEST(EngineRun, AMalformedLineCrashesAndLaterLinesStillArrive) {
    REQUIRE_DEVELOPMENT_BUILD();
    TempDir data;
    LiveHarness h(data.path(), fake("malformed"));
    auto after = h.wait_for_event("id", "after");
    ASSERT_TRUE(after);
    // The text is compared, not the parsed value, because parsed objects would be equal whatever
    // order their keys came in.
    EXPECT_EQ(after->dump(),
              R"({"a":{"b":3,"y":2},"event":"heartbeat","id":"after","z":1})");  // keys sorted at every depth
    std::vector<Json> from_stdout;  // boot_phase comes from the other pipe, in no fixed order
    for (const auto& e : h.events())
        if (e.value("event", "") != "boot_phase") from_stdout.push_back(e);
    // The bad line turns into a crash event at its place in the stream, between the ready message
    // and the heartbeat that follows it.
    EXPECT_EQ(from_stdout, (std::vector<Json>{Json::parse(R"({"event":"ready","version":"1.3.10"})"),
                                              crash("malformed line: NaN"), *after}));
    // The valid line after the bad one does not clear the crash from the status.
    EXPECT_EQ(h.call("get_boot_status")["value"],
              Json::parse(R"({"status":"crashed","message":"malformed line: NaN"})"));
}

TEST(EngineRun, CancelStopsTheJobAndAFreshEngineStarts) {
    REQUIRE_DEVELOPMENT_BUILD();
    TempDir data;
    LiveHarness h(data.path(), fake("ok"));
    ASSERT_TRUE(h.wait_for_event("event", "ready"));
    EXPECT_EQ(h.call("send_command", {{"payload", R"({"id":"j","cmd":"analyze","args":{}})"}})["value"], nullptr);
    // Waiting for progress makes sure the job is running when the cancel arrives.
    ASSERT_TRUE(h.wait_for_event("event", "progress"));
    // The pid is taken before the cancel, so the check afterwards is certain to concern the first
    // engine.
    const auto first = wait_for_pids(h, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(h.call("cancel_active_job")["value"], nullptr);
    // The cancel itself reaped the engine it stopped: no zombie left once it has answered.
    EXPECT_FALSE(process_exists(first[0]));
    // The 2 asks for the second ready event, because the first engine's is still among those
    // recorded.
    ASSERT_TRUE(h.wait_for_event("event", "ready", 2));
    std::vector<std::string> seen;
    // The crash message is joined to the event name so that one list can check both the order and
    // the reason. Boot phases are left out because they come over the other pipe and have no fixed
    // place.
    for (const auto& e : h.events()) {
        std::string name = e.value("event", "");
        if (name == "sidecar_crashed") name += ":" + e.value("message", "");
        if (name != "boot_phase") seen.push_back(name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"ready", "progress", "sidecar_crashed:cancelled", "ready"}));
    auto pids = wait_for_pids(h, 2);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_FALSE(process_exists(pids[0]));
    EXPECT_EQ(h.call("get_boot_status")["value"], Json::parse(R"({"status":"ready","version":"1.3.10"})"));
    // The job got no result, and the fresh engine answers.
    EXPECT_EQ(h.call("send_command", {{"payload", R"({"id":"p","cmd":"ping"})"}})["value"], nullptr);
    ASSERT_TRUE(h.wait_for_event("id", "p"));
    // All events are searched, so a result of the cancelled job would be found whether it came
    // before or after the restart.
    for (const auto& e : h.events()) EXPECT_FALSE(e.value("id", "") == "j" && e.value("event", "") == "result");
    EXPECT_EQ(h.log().find("wait failed"), std::string::npos) << h.log();  // each engine waited on once
}

// An engine that does not read its input: requests pile up on the full pipe, yet every other
// command still answers (the requests hold no worker), and cancel gets the user out.
TEST(EngineRun, RequestsStuckOnADeafEngineHoldNoOtherCommand) {
    REQUIRE_DEVELOPMENT_BUILD();
    TempDir data;
    LiveHarness h(data.path(), fake("deaf"));
    ASSERT_TRUE(h.wait_for_event("event", "ready"));
    const std::string padding(100000, 'p');  // each request alone is more than the pipe holds
    // The outer ids 500 to 519 identify the calls to the shell, while the inner ids 0 to 19 belong
    // to the engine's requests. The lines are sent without waiting, since none of these calls can
    // be answered while the engine does not read.
    for (int i = 0; i < 20; ++i)
        h.send_line(Json{{"id", 500 + i},
                         {"cmd", "send_command"},
                         {"args", {{"payload", Json{{"id", i}, {"cmd", "ping"}, {"pad", padding}}.dump()}}}}
                        .dump());
    // Gives the answer only if it came within one second, and otherwise nothing. Requiring "ok"
    // separates the answer to a call from an engine event that has an id.
    auto answered_within_a_second = [&](std::uint64_t id, const char* cmd) {
        const auto start = std::chrono::steady_clock::now();
        h.send_line(Json{{"id", id}, {"cmd", cmd}}.dump());
        auto answer = h.wait_for([id](const Json& j) { return j.value("id", 0u) == id && j.contains("ok"); });
        return answer && std::chrono::steady_clock::now() - start < std::chrono::seconds(1) ? answer : std::nullopt;
    };
    auto status = answered_within_a_second(900, "get_boot_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["value"], Json::parse(R"({"status":"ready","version":"1.3.10"})"));
    // The cancel has to get through while all twenty requests are still stuck on the pipe.
    auto cancelled = answered_within_a_second(901, "cancel_active_job");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ((*cancelled)["value"], nullptr);
    // The stuck requests are answered once their engine is gone; the fresh engine starts.
    for (int i = 0; i < 20; ++i) {
        const std::uint64_t id = 500 + static_cast<std::uint64_t>(i);
        auto answer = h.wait_for([id](const Json& j) { return j.value("id", 0u) == id && j.contains("ok"); });
        ASSERT_TRUE(answer) << i;
        // The requests fail and are not passed on to the fresh engine.
        EXPECT_FALSE((*answer)["ok"].get<bool>()) << i;
    }
    ASSERT_TRUE(h.wait_for_event("event", "ready", 2));
    auto pids = wait_for_pids(h, 2);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_FALSE(process_exists(pids[0]));
}

// Cancel also serves as a restart when the engine has already crashed and no job is running.
TEST(EngineRun, CancelRestartsACrashedEngineWithoutAnEarlyRespawn) {
    REQUIRE_DEVELOPMENT_BUILD();
    TempDir data;
    LiveHarness h(data.path(), fake("dies_before_ready"));
    ASSERT_TRUE(h.wait_for_event("message", "stdout closed"));
    EXPECT_EQ(h.call("cancel_active_job")["value"], nullptr);
    ASSERT_TRUE(h.wait_for_event("message", "stdout closed", 2));  // the fresh engine died too: no second respawn
    EXPECT_EQ(h.finish(), 0);
    const std::string log = h.log();
    // The three starts are the first engine, its one automatic respawn, and the engine started by
    // the cancel.
    EXPECT_EQ(count(log, "[shell] spawning sidecar: "), 3u) << log;
    // The respawn is used up by then, so the death of the engine started by the cancel is reported
    // straight away.
    EXPECT_EQ(count(log, "respawning once"), 1u) << log;
}

TEST(EngineRun, OverlappingCancelsLeaveTheRequestPipeOnTheLiveEngine) {
    REQUIRE_DEVELOPMENT_BUILD();
    TempDir data;
    LiveHarness h(data.path(), fake("ok"));
    ASSERT_TRUE(h.wait_for_event("event", "ready"));
    // Both cancels are sent without waiting for an answer, so the second can arrive while the
    // first is still replacing the engine.
    h.send_line(R"({"id":901,"cmd":"cancel_active_job"})");
    h.send_line(R"({"id":902,"cmd":"cancel_active_job"})");
    // Each of the two cancels reports its own cancelled event.
    ASSERT_TRUE(h.wait_for_event("message", "cancelled", 2));
    ASSERT_TRUE(h.wait_for([](const Json& j) { return j.value("id", 0u) == 902u && j.contains("ok"); }));
    ASSERT_TRUE(h.wait_for([](const Json& j) { return j.value("id", 0u) == 901u && j.contains("ok"); }));
    // Whichever start came last holds both slots: once it has started, a request reaches the
    // engine that answers. (A request sent while the starts replace each other may be lost with
    // the engine it reached, so the probe is repeated until an answer comes.)
    bool answered = false;
    // Each try has its own id, so a late answer to an earlier probe is not taken for the current
    // one. At 2 seconds a try, the loop waits for answers for about a minute at most.
    for (int i = 0; i < 30 && !answered; ++i) {
        const std::string id = "p" + std::to_string(i);
        h.call("send_command", {{"payload", R"({"id":")" + id + R"(","cmd":"ping"})"}});
        answered = h.wait_for_event("id", id, 1, std::chrono::seconds(2)).has_value();
    }
    ASSERT_TRUE(answered);
    // One start at boot and one for each cancel; the probes cause none.
    EXPECT_EQ(count(h.log(), "[shell] spawning sidecar: "), 3u);
    EXPECT_EQ(h.call("get_boot_status")["value"], Json::parse(R"({"status":"ready","version":"1.3.10"})"));
    EXPECT_EQ(h.call("send_command", {{"payload", R"({"id":"last","cmd":"ping"})"}})["value"], nullptr);
    EXPECT_TRUE(h.wait_for_event("id", "last"));
    // Only the first pid is needed. An engine replaced very early may never have reported its own,
    // so the total is left open.
    auto pids = wait_for_pids(h, 1);
    ASSERT_GE(pids.size(), 1u);
    EXPECT_FALSE(process_exists(pids[0]));  // the cancelled engine was reaped
}

TEST(EngineRun, AMasterResultReachesThePageWithoutItsSamples) {
    REQUIRE_DEVELOPMENT_BUILD();
    TempDir data;
    LiveHarness h(data.path(), fake("ok"));
    ASSERT_TRUE(h.wait_for_event("event", "ready"));
    EXPECT_EQ(h.call("send_command", {{"payload", R"({"id":"m","cmd":"master","args":{}})"}})["value"], nullptr);
    auto result = h.wait_for_event("id", "m");
    ASSERT_TRUE(result);
    // The whole text is compared, so any extra member in the data, such as the samples, would show
    // up.
    EXPECT_EQ(result->dump(),
              R"({"data":{"channels":1,"file":"song.wav","frames":1,"sample_rate":44100},"event":"result","id":"m"})");
    // The samples went into the master store: the render record names the in-memory master.
    const auto state = h.call("get_audio_state", corvane_shell::Json::object())["value"];
    EXPECT_EQ(state["display_name"], "song.wav");
    EXPECT_EQ(state["sample_rate"], 44100);
    EXPECT_EQ(state["channels"], 1);
    EXPECT_EQ(state["source_tag"], "buffer");
    // A payload of two lines is refused before it reaches the engine.
    EXPECT_EQ(h.call("send_command", {{"payload", "{\"id\":\"a\",\n\"cmd\":\"ping\"}"}})["error"],
              "request refused: the payload holds a line feed before its end");
}

// ---- pieces ----

TEST(EngineProcessHandle, ReportsExitKillsAndReaps) {
    // With the signal ignored, a write to an engine that has gone fails with an error instead of
    // ending the test program. It also sets up the check on the child's signal mask further down.
    ignore_sigpipe();
    auto exited = EngineProcess::spawn("/bin/sh", {"-c", "exit 7"}, {});
    ASSERT_TRUE(std::holds_alternative<EngineProcess::Started>(exited));
    auto& e = std::get<EngineProcess::Started>(exited);
    EXPECT_EQ(e.process->wait().text, "exit code: 7");
    EXPECT_EQ(e.process->wait().text, "exit code: 7");  // a second wait returns at once

    // The pid is kept outside the block so that it can still be checked once the handle is gone.
    pid_t pid = 0;
    {
        // The exec replaces the shell with sleep, so the pid belongs to sleep itself and killing
        // it leaves no grandchild behind.
        auto running = EngineProcess::spawn("/bin/sh", {"-c", "exec sleep 600"}, {});
        ASSERT_TRUE(std::holds_alternative<EngineProcess::Started>(running));
        pid = std::get<EngineProcess::Started>(running).process->pid();
        EXPECT_TRUE(process_exists(pid));
    }  // dropping the handle kills and reaps
    EXPECT_FALSE(process_exists(pid));

    auto killed = EngineProcess::spawn("/bin/sh", {"-c", "exec sleep 600"}, {});
    auto& k = std::get<EngineProcess::Started>(killed);
    // An empty result means that the kill succeeded; otherwise it would hold the error text.
    EXPECT_EQ(k.process->kill(), std::nullopt);
    EXPECT_EQ(k.process->wait().text, "signal: " + std::to_string(SIGKILL));

    // The child gets SIGPIPE at its default although we ignore it, and only the environment given.
    auto child = EngineProcess::spawn("/bin/sh", {"-c", "grep SigIgn /proc/self/status; echo \"[$A]\""}, {"A=1"});
    auto& c = std::get<EngineProcess::Started>(child);
    LineReader out(std::move(c.stdout_fd));
    auto sig_ign = out.next();
    ASSERT_TRUE(sig_ign);
    // The kernel prints the ignored signals as a hex mask in which signal n has bit n - 1. SIGPIPE
    // is 13 on Linux, so the bit tested is 0x1000.
    unsigned long long mask = std::stoull(sig_ign->substr(sig_ign->find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(out.next(), std::optional<std::string>("[1]"));
    // The end of the child's output is reported as no value, which differs from an empty line.
    EXPECT_EQ(out.next(), std::nullopt);

    // Both the empty name and the missing file are reported by spawn itself, with the system's
    // error text, and not as the exit status of a child.
    for (const char* missing : {"", "/nonexistent/velmora-sidecar"}) {
        auto failed = EngineProcess::spawn(missing, {}, {});
        ASSERT_TRUE(std::holds_alternative<std::string>(failed));
        EXPECT_EQ(std::get<std::string>(failed), "No such file or directory");
    }
}

TEST(EngineProcessHandle, LinesSplitAtLineFeedsWithOneCarriageReturnRemoved) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string big(3'000'000, 'x');  // far beyond the pipe and the read buffer
    const std::string text = "a\r\nb\r\r\n\n" + big + "\r\nc\nlast";
    // The text is far larger than a pipe can hold, so a write from the reading thread would block
    // before the first read. The writer therefore needs a thread of its own.
    std::thread writer([&] {
        for (std::size_t at = 0; at < text.size();) {
            // A write may take only part of the data, so the position moves on by the number of
            // bytes accepted.
            ssize_t w = write(fds[1], text.data() + at, text.size() - at);
            if (w <= 0) break;
            at += static_cast<std::size_t>(w);
        }
        // Closing the write end tells the reader that the input is over. Without it the last line,
        // which has no line feed, would never be returned and the loop below would not end.
        close(fds[1]);
    });
    // The reader takes over the read end, so this test closes only the write end itself.
    LineReader r{Fd(fds[0])};
    std::vector<std::string> lines;
    while (auto l = r.next()) lines.push_back(*l);
    writer.join();
    // Only the one carriage return directly before the line feed goes: "b\r\r\n" leaves "b\r", and
    // the lone line feed gives an empty line.
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\r", "", big, "c", "last"}));
}

TEST(EngineCommand, OverrideThenInstalledThenThisBuildTree) {
    TempDir res;
    const corvane_shell::PathResult dir = res.path();
    // An error text stands in for the folder here, which rules out an installed engine and leaves
    // the build tree's own program as the result.
    const std::string fallback =
        development_engine_build() ? resolve_sidecar_command(nullptr, std::string("no folder")).program : "";
    if (development_engine_build()) {
        EXPECT_EQ(resolve_sidecar_command("/opt/engine", dir).program, "/opt/engine");
        EXPECT_EQ(resolve_sidecar_command("", dir).program, "");            // set but empty: the start then fails
        EXPECT_EQ(resolve_sidecar_command("\xff", dir).program, fallback);  // not valid UTF-8: unset
        EXPECT_TRUE(fallback.ends_with("/velmora/velmora-sidecar")) << fallback;
    } else {
        EXPECT_EQ(resolve_sidecar_command("/opt/engine", dir).program,
                  (res.path() / "resources" / "velmora-sidecar").string());
    }
    // At this point the file is the only installed engine, so it is chosen over the build tree.
    std::ofstream(res.path() / "velmora-sidecar.exe").put('x');
    EXPECT_EQ(resolve_sidecar_command(nullptr, dir).program, (res.path() / "velmora-sidecar.exe").string());
    // The .exe file is still there, so the next check also shows that the resources folder is
    // looked at first.
    fs::create_directories(res.path() / "resources" / "velmora-sidecar");  // a folder of that name counts too
    EXPECT_EQ(resolve_sidecar_command(nullptr, dir).program, (res.path() / "resources" / "velmora-sidecar").string());
    EXPECT_TRUE(resolve_sidecar_command(nullptr, dir).args.empty());
    EXPECT_EQ(spawn_log_line({"/e", {}}), "[shell] spawning sidecar: /e []");
    // Arguments are printed in quotes, with quotes inside them escaped, so the boundaries between
    // them stay visible.
    EXPECT_EQ(spawn_log_line({"/e", {"-u", "a\"b"}}), "[shell] spawning sidecar: /e [\"-u\", \"a\\\"b\"]");
}

TEST(EngineCommand, EnvironmentDropsSoundcloudVariablesAndSetsThree) {
    // The prefix that counts includes the underscore, so "SOUNDCLOUDX" is kept while the two
    // "SOUNDCLOUD_" variables go. The old artifact folder is replaced and not listed twice. Kept
    // variables come first in their old order, followed by the three that are set.
    const std::vector<std::string> inherited = {"PATH=/bin",          "SOUNDCLOUD_CLIENT_ID=abc",
                                                "SOUNDCLOUD_TOKEN=t", "CORVANE_ARTIFACT_DIR=/old",
                                                "SOUNDCLOUDX=kept",   "VELMORA_HEARTBEAT_INTERVAL=1"};
    EXPECT_EQ(engine_environment(inherited, fs::path("/d/com.corvane.studio"), fs::path("/l/com.corvane.studio")),
              (std::vector<std::string>{"PATH=/bin", "SOUNDCLOUDX=kept", "VELMORA_HEARTBEAT_INTERVAL=1",
                                        "VELMORA_UNBUFFERED=1", "VELMORA_CACHE_DIR=/l/com.corvane.studio/velmora-cache",
                                        "CORVANE_ARTIFACT_DIR=/d/com.corvane.studio/artifacts"}));
    // Folders that cannot be resolved: the bare relative names.
    auto env = engine_environment({}, std::string("no home"), std::string("no home"));
    EXPECT_EQ(env, (std::vector<std::string>{"VELMORA_UNBUFFERED=1", "VELMORA_CACHE_DIR=velmora-cache",
                                             "CORVANE_ARTIFACT_DIR=artifacts"}));
}

TEST(EngineRun, AnEngineThatCannotStartIsReportedAsCrashed) {
    REQUIRE_DEVELOPMENT_BUILD();
    TempDir data;
    LiveHarness h(data.path(), {{kEngineOverrideVariable, "/nonexistent/engine"}});
    const std::string message = "spawn failed: No such file or directory";
    ASSERT_TRUE(h.wait_for_event("message", message));
    EXPECT_EQ(h.call("get_boot_status")["value"], (Json{{"status", "crashed"}, {"message", message}}));
    // No engine was ever started, so there is no input to write to. An engine that started and
    // then died gives the closed pipe's error instead.
    EXPECT_EQ(h.call("send_command", {{"payload", "{}"}})["error"], "sidecar not ready");
    EXPECT_EQ(h.finish(), 0);
    EXPECT_NE(h.log().find("[shell] sidecar spawn failed: No such file or directory\n"), std::string::npos);
}

TEST(EngineRun, ReleaseBuildsIgnoreTheOverride) {
    if (development_engine_build()) GTEST_SKIP() << "a development build honours the override";
    TempDir data;
    LiveHarness h(data.path(), fake("ok"));
    ASSERT_TRUE(h.wait_for_event("message", "spawn failed: No such file or directory"));
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(h.log().find(kFakeEngine.string()), std::string::npos);  // never started
}

}  // namespace
