// The supervisor's logic without an engine process: engine output lines, the end of the
// output, diagnostics, the request relay, the boot status and the stall watchdog, over one app
// with a recording page and a hand-driven clock.
#include "audio_state/state.hpp"
#include "desktop/support/harness.hpp"
#include "shell/app.hpp"
#include "sidecar/readers.hpp"
#include "sidecar/relay.hpp"
#include "sidecar/state.hpp"
#include "sidecar/watchdog.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using corvane_shell::Json;
using namespace corvane_lib::sidecar;
using namespace std::chrono_literals;

// Stands in for the page and keeps the payload of each event in arrival order. Answers and channel
// messages are dropped, so a test sees nothing of them. An event under another name fails the test
// but is still recorded.
struct RecordingPage final : corvane_shell::PageSink {
    std::vector<Json> events;
    void answer(std::uint64_t, bool, const Json&) override {}
    void event(const std::string& name, const Json& payload) override {
        EXPECT_EQ(name, "sidecar://event");
        events.push_back(payload);
    }
    void channel(std::uint64_t, const Json&) override {}
};

// Fixture that drives the supervisor's functions directly: a test feeds a line, an end of output
// or a watchdog turn, then reads the result from the page's events, the boot status, the shared
// flags or the log file. Time moves only through advance(), so limits of minutes are tested
// without waiting.
class Supervisor : public ::testing::Test {
protected:
    void SetUp() override {
        // log() reads below this folder, so the variable has to point at the test's own temporary
        // directory before anything is logged; each test then starts with an empty log.
        setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
        app_ = corvane_shell::App::create(1);
        // The clock captures the fixture itself, so it may be called only while the fixture lives.
        // It gives a fixed base plus the milliseconds advanced so far.
        state_ = SidecarState::create([this] {
            // The hook is taken out before it is called, so it fires on one clock read only, and a
            // clock read made inside the hook does not enter it again.
            if (on_clock_read_) std::exchange(on_clock_read_, nullptr)();
            return base_ + std::chrono::milliseconds(now_ms_.load());
        });
        app_->manage(state_);
        app_->manage(std::make_shared<corvane_lib::audio_state::AudioBufferState>());
        app_->manage(corvane_lib::audio_state::AudioState::create());
        corvane_shell::AppContext ctx;
        ctx.identifier = "com.corvane.studio";
        app_->set_context(ctx);
        app_->attach(&page_, nullptr, nullptr);
    }
    // Members are destroyed in reverse order, so page_ goes before app_. Detaching here keeps the
    // app from holding a pointer to a page that is gone.
    void TearDown() override { app_->attach(nullptr, nullptr, nullptr); }

    void line(std::string_view text) { handle_stdout_line(*app_, *state_, text); }
    // Events reach the page through the main queue, so the queue is drained first. The result is a
    // copy of everything recorded since the last clear, not just the new events; tests that loop
    // over cases clear page_.events themselves.
    std::vector<Json> events() {
        app_->main_queue().drain();
        return page_.events;
    }
    BootStatus status() { return read_boot_status(*state_->boot_status).first; }
    std::string status_json() { return serialize_boot_status(status()); }
    // Reads the whole log of the test so far. A log file that does not exist yet gives an empty
    // string, so a search for an expected text fails instead of crashing.
    std::string log() {
        std::ifstream f(data_.path() / "com.corvane.studio" / "logs" / "corvane.log");
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    void advance(std::chrono::milliseconds d) { now_ms_ += d.count(); }
    // Runs one watchdog check on the calling thread and tells whether that check reported a stall.
    bool turn() { return corvane_lib::sidecar::stall_watchdog_turn(*app_, *state_); }

    corvane_test::TempDir data_;
    corvane_shell::AppHandle app_;
    std::shared_ptr<SidecarState> state_;
    RecordingPage page_;
    const corvane_lib::sidecar::Clock::time_point base_ = corvane_lib::sidecar::Clock::now();
    // Atomic so that a clock read on another thread, such as a sender in the relay test, does not
    // race with advance().
    std::atomic<std::int64_t> now_ms_{0};
    std::function<void()> on_clock_read_;
};

Json crash(const std::string& message) { return Json{{"event", "sidecar_crashed"}, {"message", message}}; }

TEST(BootStatusForm, CompactTaggedObjects) {
    const std::pair<BootStatus, std::string> cases[] = {
        {Booting{}, R"({"status":"booting"})"},
        {Ready{"1.3.10"}, R"({"status":"ready","version":"1.3.10"})"},
        {Crashed{"stdout closed"}, R"({"status":"crashed","message":"stdout closed"})"},
        {Stalled{"No activity for 60s"}, R"({"status":"stalled","message":"No activity for 60s"})"},
        {Crashed{"say \"hi\"\\\n\t\x1f é"},
         "{\"status\":\"crashed\",\"message\":\"say \\\"hi\\\"\\\\\\n\\t\\u001f é\"}"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(serialize_boot_status(status), text);
}

// Space around the JSON, including a carriage return left from a CRLF ending, is cut off before
// parsing. Keys are sorted at every depth while array elements keep their places, and a line may
// hold any JSON value, not just an object.
TEST_F(Supervisor, WellFormedLinesAreForwardedWithSortedKeys) {
    line("  {\"id\":\"h\",\"event\":\"heartbeat\"}  \r");
    line(R"({"z":1,"a":{"y":[{"d":1,"c":2}],"b":3},"m":1,"m":2})");
    line(R"([3,{"b":1,"a":2}])");
    line("\"text\"");
    auto ev = events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].dump(), R"({"event":"heartbeat","id":"h"})");
    EXPECT_EQ(ev[1].dump(), R"({"a":{"b":3,"y":[{"c":2,"d":1}]},"m":2,"z":1})");  // a repeated key keeps its last value
    EXPECT_EQ(ev[2].dump(), R"([3,{"a":2,"b":1}])");
    EXPECT_EQ(ev[3], "text");
}

TEST_F(Supervisor, BlankLinesAreNoActivity) {
    // Moving the clock first makes the two outcomes distinguishable: an ignored line leaves the
    // last activity at base_, a counted one moves it to base_ + 100s.
    advance(100s);
    line(" \t \r");
    // These are UTF-8 sequences outside ASCII, so a trim that knows only ASCII space would take
    // this line for malformed output and report a crash.
    line("\xC2\xA0\xE3\x80\x80");  // no-break space, ideographic space
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(state_->stall_watch->last_activity(), base_);
    line(R"({"event":"heartbeat"})");
    EXPECT_EQ(state_->stall_watch->last_activity(), base_ + 100s);
}

TEST_F(Supervisor, MalformedLinesCrashButReadingGoesOn) {
    // One x and 300 y make 301 bytes, over the 256 that a message shows. The leading x proves that
    // the beginning of the line is what is kept.
    const std::string long_line = "x" + std::string(300, 'y');
    // Nesting of 128 levels is accepted and 129 is refused, so this pair pins the limit from both
    // sides. The limit bounds how deep the handling of a hostile or broken line can go.
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    const std::string ok_depth = std::string(128, '[') + std::string(128, ']');
    line("  NaN ");
    line("{} {}");
    line(R"({"a":Infinity})");
    line(long_line);
    line(deep);
    line(ok_depth);
    line(R"({"event":"ready","version":"1.3.10"})");
    auto ev = events();
    ASSERT_EQ(ev.size(), 7u);
    EXPECT_EQ(ev[0], crash("malformed line: NaN"));
    EXPECT_EQ(ev[1], crash("malformed line: {} {}"));
    EXPECT_EQ(ev[2], crash(R"(malformed line: {"a":Infinity})"));
    // The cut text is the x and the first 255 y, then an ellipsis and the length of the full line
    // in bytes.
    EXPECT_EQ(ev[3], crash("malformed line: " + long_line.substr(0, 256) + "\u2026 (301 bytes)"));
    // This line is 258 bytes long and so is shortened too; comparing 20 characters, the 16 of the
    // prefix and four brackets, is enough to show that it was refused.
    EXPECT_EQ(ev[4]["message"].get<std::string>().substr(0, 20), "malformed line: [[[[");
    EXPECT_TRUE(ev[5].is_array());
    EXPECT_EQ(ev[6]["event"], "ready");  // a right `ready` after a crash
    EXPECT_EQ(status_json(), R"({"status":"ready","version":"1.3.10"})");
    const std::string log_text = log();
    EXPECT_NE(log_text.find("[shell] sidecar malformed line: NaN\n"), std::string::npos);
    EXPECT_NE(log_text.find("y\u2026 (301 bytes)\n"), std::string::npos);  // the log gets the shortened line too
    EXPECT_EQ(log_text.find(long_line), std::string::npos);
}

// The engine's version has to equal the app's byte for byte: a trailing space is a mismatch. A
// missing version or one that is not a string is read as empty text, which leaves two spaces in a
// row in the message.
TEST_F(Supervisor, ReadyChecksTheVersion) {
    struct Case {
        std::string line;
        std::string shown;  // the version in the message, or "" for a match
    };
    const Case cases[] = {
        {R"({"event":"ready","version":"1.3.10"})", ""},
        {R"({"event":"ready"})", "audio engine version  does not match app version 1.3.10 - reinstall"},
        {R"({"event":"ready","version":"1.3.10 "})",
         "audio engine version 1.3.10  does not match app version 1.3.10 - reinstall"},
        {R"({"event":"ready","version":1.31})", "audio engine version  does not match app version 1.3.10 - reinstall"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        page_.events.clear();
        // The flag starts at the opposite of what the case expects, so the checks below prove that
        // the line changed it: a match lowers it from true, a mismatch raises it from false. Once
        // raised, a death while booting is reported as a crash and not answered with a respawn.
        state_->respawned_once->store(!c.shown.empty() ? false : true);
        line(c.line);
        auto ev = events();
        ASSERT_EQ(ev.size(), 1u);
        if (c.shown.empty()) {
            EXPECT_EQ(ev[0]["event"], "ready");
            EXPECT_EQ(status_json(), R"({"status":"ready","version":"1.3.10"})");
            EXPECT_FALSE(state_->respawned_once->load());
        } else {
            EXPECT_EQ(ev[0], crash(c.shown));  // the `ready` itself is not forwarded
            EXPECT_EQ(std::get<Crashed>(status()).message, c.shown);
            EXPECT_TRUE(state_->respawned_once->load());
        }
    }
    // All cases write to the same log, which the loop does not empty. The bare "v" belongs to a
    // `ready` whose version was read as empty, so the arrival is logged even when the version is
    // then refused.
    EXPECT_NE(log().find(" [shell] sidecar ready (v)\n"), std::string::npos);
    EXPECT_NE(log().find(" [shell] audio engine version  does not match app version 1.3.10 - reinstall\n"),
              std::string::npos);
}

TEST_F(Supervisor, ResultsAndErrorsEndTheJobAndAudioPassesThroughTheHook) {
    std::vector<Json> absorbed;
    // The hook gets the result's data by value and its return value is forwarded in place of the
    // original. This one leaves a mark, so the test can tell replaced data from data passed
    // through.
    state_->absorb_result_audio = [&](corvane_shell::App&, Json data) {
        absorbed.push_back(data);
        data.erase("audio_b64");
        data["absorbed"] = true;
        return data;
    };
    struct Case {
        std::string line;
        bool clears_busy;
        bool absorbs;
    };
    // Data goes to the hook when it is an object with an audio_b64 key, even a null one, or with
    // streaming_render set to true; arrays and plain measurements bypass it. Both `result` and
    // `error` end the job. Event names are case-sensitive, so `Result` is forwarded like any other
    // event and the job stays busy.
    const Case cases[] = {
        {R"({"id":"1","event":"result","data":{"audio_b64":"AACAPw==","sample_rate":44100}})", true, true},
        {R"({"id":"2","event":"result","data":{"audio_b64":null}})", true, true},
        {R"({"id":"3","event":"result","data":{"streaming_render":true}})", true, true},
        {R"({"id":"4","event":"result","data":[1,2]})", true, false},
        {R"({"id":"5","event":"result","data":{"lufs":-9}})", true, false},
        {R"({"id":"6","event":"error","code":"INTERNAL","message":"x"})", true, false},
        {R"({"id":"7","event":"Result","data":{"audio_b64":"AAAA"}})", false, false},
        {R"({"id":"8","event":"progress","stage":"s"})", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        page_.events.clear();
        absorbed.clear();
        state_->busy->store(true);
        line(c.line);
        // Checked before events() drains the main queue: the busy flag and the hook belong to the
        // handling of the line itself, and only the delivery to the page waits for the queue.
        EXPECT_EQ(state_->busy->load(), !c.clears_busy);
        EXPECT_EQ(absorbed.size(), c.absorbs ? 1u : 0u);
        auto ev = events();
        ASSERT_EQ(ev.size(), 1u);
        Json expected = Json::parse(c.line);
        if (c.absorbs) {
            // In the streaming case there is no audio_b64 to erase, and erasing a missing key does
            // nothing, so one path serves all absorbing cases.
            expected["data"].erase("audio_b64");
            expected["data"]["absorbed"] = true;
            EXPECT_EQ(absorbed[0], Json::parse(c.line)["data"]);
        }
        EXPECT_EQ(ev[0], corvane_lib::sidecar::sorted_keys(expected));
    }
}

TEST_F(Supervisor, TheDefaultHookDropsTheSamples) {
    // With no hook set by the test, audio_b64 is removed and the other fields, here file and
    // frames, still reach the page.
    line(R"({"id":"m","event":"result","data":{"file":"a.wav","audio_b64":"AACAPw==","frames":1}})");
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].dump(), R"({"data":{"file":"a.wav","frames":1},"event":"result","id":"m"})");
}

// The old engine's reader is delayed between its two end checks while a cancel stops it and
// a fresh engine starts: it must stay quiet, never report the fresh engine as crashed.
TEST_F(Supervisor, ADelayedReaderOfACancelledEngineStaysQuiet) {
    set_boot_status(*state_->boot_status, Ready{"1.3.10"});
    state_->stopping->store(false);
    // The reader belongs to start number 5, which is also the newest one when the end of its
    // output is first looked at.
    state_->spawn_count->store(5);
    // The hook runs inside handle_stdout_end. When it returns, `stopping` is false again and the
    // status is Ready, just as for a live engine that died. What still gives the old reader away
    // is the count, now 6 against its own 5. Were `stopping` cleared before the count went up,
    // there would be a moment with no sign of the change at all.
    state_->between_end_checks = [this] {
        state_->stopping->store(true);      // the cancel
        state_->spawn_count->fetch_add(1);  // the fresh start counts itself...
        set_boot_status(*state_->boot_status, Ready{"1.3.10"});
        state_->stopping->store(false);  // ...then clears "stopping"
    };
    EXPECT_EQ(handle_stdout_end(*app_, *state_, 5), EndAction::Quiet);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(status_json(), R"({"status":"ready","version":"1.3.10"})");
}

// Pins the decision for an engine whose output ended. A first death while booting asks for a
// respawn, a second one or a death after `ready` is a crash. A cancel, a newer start, or a crash
// or stall already reported keeps it quiet, so the page does not hear of the same failure twice.
TEST_F(Supervisor, EndOfOutputDecidesBetweenSilenceRespawnAndCrash) {
    struct Case {
        const char* name;
        BootStatus before;
        bool stopping;
        bool superseded;
        bool respawned_once;
        EndAction action;
        bool respawned_after;
    };
    // The last column is the respawn flag afterwards. It is raised by the respawn itself, and also
    // when a cancel stopped the engine, although that case returns Quiet.
    const Case cases[] = {
        {"first death while booting", Booting{}, false, false, false, EndAction::Respawn, true},
        {"second death while booting", Booting{}, false, false, true, EndAction::Crashed, true},
        {"death after ready", Ready{"1.3.10"}, false, false, false, EndAction::Crashed, false},
        {"stopped by a cancel", Booting{}, true, false, false, EndAction::Quiet, true},
        {"superseded by a newer start", Ready{"1.3.10"}, false, true, false, EndAction::Quiet, false},
        {"after a crash", Crashed{"x"}, false, false, false, EndAction::Quiet, false},
        {"after a stall", Stalled{"No activity for 60s"}, false, false, false, EndAction::Quiet, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page_.events.clear();
        set_boot_status(*state_->boot_status, c.before);
        state_->stopping->store(c.stopping);
        state_->respawned_once->store(c.respawned_once);
        state_->spawn_count->store(5);
        // The count stands at 5, so a reader that passes 4 belongs to an earlier start and one
        // that passes 5 to the current engine.
        EXPECT_EQ(handle_stdout_end(*app_, *state_, c.superseded ? 4 : 5), c.action);
        EXPECT_EQ(state_->respawned_once->load(), c.respawned_after);
        auto ev = events();
        if (c.action == EndAction::Crashed) {
            EXPECT_EQ(ev, std::vector<Json>{crash("stdout closed")});
            EXPECT_EQ(status_json(), R"({"status":"crashed","message":"stdout closed"})");
        } else {
            // Respawn lands here as well: the page is told nothing and the status stays Booting,
            // so a first death during the boot does not show.
            EXPECT_TRUE(ev.empty());
            EXPECT_EQ(serialize_boot_status(status()), serialize_boot_status(c.before));
        }
    }
    EXPECT_NE(log().find("[shell] sidecar stdout closed\n"), std::string::npos);
    EXPECT_NE(log().find("[shell] sidecar died before ready - respawning once\n"), std::string::npos);
}

// Each diagnostic line is logged behind its own tag, with the engine's prefix left in place. Only
// the line that opens the import phase also becomes an event; the one that ends it is just logged.
TEST_F(Supervisor, DiagnosticsAreLoggedAndTheImportPhaseAnnounced) {
    advance(7s);
    handle_stderr_line(*app_, *state_, "[sidecar] boot: interpreter up, importing DSP libs");
    handle_stderr_line(*app_, *state_, "[sidecar] boot: imports done in 0.01s");
    // The extra second separates the blank line from the two before it: activity at 8 s can only
    // come from the blank one. On standard output a blank line does not count.
    advance(1s);
    handle_stderr_line(*app_, *state_, "");
    EXPECT_EQ(events(), (std::vector<Json>{Json{{"event", "boot_phase"}, {"phase", "imports"}}}));
    EXPECT_EQ(state_->stall_watch->last_activity(), base_ + 8s);  // a blank line counts
    const std::string text = log();
    EXPECT_NE(text.find(" [sidecar stderr] [sidecar] boot: interpreter up, importing DSP libs\n"), std::string::npos);
    EXPECT_NE(text.find(" [sidecar stderr] [sidecar] boot: imports done in 0.01s\n"), std::string::npos);
    EXPECT_NE(text.find(" [sidecar stderr] \n"), std::string::npos);
}

// ---- the request relay ----

class Relay : public Supervisor {
protected:
    void SetUp() override {
        Supervisor::SetUp();
        // With the default action for SIGPIPE, writing to an input whose reader is gone would end
        // the test process instead of returning the "Broken pipe" error that a test below expects.
        ignore_sigpipe();  // as the supervisor does before its first engine start
        int fds[2];
        // Non-blocking, so that written() gets an error and stops once the pipe is empty. A
        // blocking read would wait forever, because the write end stays open inside the state.
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        read_end_ = corvane_lib::sidecar::Fd(fds[0]);
        state_->stdin_pipe->value = std::make_unique<EngineInput>(corvane_lib::sidecar::Fd(fds[1]));
    }
    // Takes everything out of the pipe, so each call returns just what was written since the call
    // before.
    std::string written() {
        std::string out;
        char buf[4096];
        ssize_t r;
        while ((r = read(read_end_.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(r));
        return out;
    }
    // One sample is enough, since the tests only ask whether a command emptied the store.
    void fill_master_store() {
        app_->state<corvane_lib::audio_state::AudioBufferState>().set(
            {std::make_shared<const std::vector<float>>(1, 1.0f), 44100, 1});
    }
    bool store_empty() { return !app_->state<corvane_lib::audio_state::AudioBufferState>().get(); }
    corvane_lib::sidecar::Fd read_end_;
};

// `method` is consulted only when there is no `cmd` at all: a `cmd` that is not a string still
// hides it, so {"cmd":5,"method":"analyze"} is no job. Names are case-sensitive, and a payload
// that is not an object is never a job.
TEST(JobCommands, NamedByCmdOrElseMethod) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"cmd":"master"})", true},
        {R"({"cmd":"render"})", true},
        {R"({"cmd":"analyze"})", true},
        {R"({"cmd":"cleanup"})", true},
        {R"({"cmd":"measure"})", true},
        {R"({"method":"render"})", true},
        {R"({"cmd":"ping","method":"master"})", false},
        {R"({"cmd":5,"method":"analyze"})", false},
        {R"({"cmd":"preview"})", false},
        {R"({"cmd":"Master"})", false},
        {R"(["master"])", false},
        {R"("master")", false},
    };
    for (const auto& [text, job] : cases) EXPECT_EQ(is_job_command(Json::parse(text)), job) << text;
}

TEST_F(Relay, WritesOneLineAndKeepsTheBooks) {
    struct Case {
        std::string payload;
        std::string written;
        bool busy;
        bool clears_store;
    };
    // Every job raises the busy flag, but only master and render empty the master store; analyze
    // leaves it filled. The payload goes out unchanged even when it is not JSON, with a line feed
    // added unless it already ends in one, so an empty payload becomes a single line feed.
    const Case cases[] = {
        {R"({"id":"1","cmd":"master","args":{}})", "{\"id\":\"1\",\"cmd\":\"master\",\"args\":{}}\n", true, true},
        {R"({"id":"2","method":"render"})", "{\"id\":\"2\",\"method\":\"render\"}\n", true, true},
        {R"({"id":"3","cmd":"analyze"})", "{\"id\":\"3\",\"cmd\":\"analyze\"}\n", true, false},
        {R"({"id":"4","cmd":"ping","method":"master"})", "{\"id\":\"4\",\"cmd\":\"ping\",\"method\":\"master\"}\n",
         false, false},
        {"not json at all", "not json at all\n", false, false},
        {"", "\n", false, false},
        {"{\"id\":\"5\",\"cmd\":\"preview\"}\n", "{\"id\":\"5\",\"cmd\":\"preview\"}\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Flag and store are put back before each case, or an earlier job would make a later ping
        // look busy.
        state_->busy->store(false);
        fill_master_store();
        EXPECT_EQ(send_command(*app_, *state_, c.payload), std::nullopt);
        EXPECT_EQ(written(), c.written);
        EXPECT_EQ(state_->busy->load(), c.busy);
        EXPECT_EQ(store_empty(), c.clears_store);
    }
}

TEST_F(Relay, RefusesAndFailsWithClearTexts) {
    // A line feed inside the payload: refused, nothing written, no bookkeeping.
    fill_master_store();
    // A line feed in the middle would reach the engine as two requests. The refusal comes before
    // the busy flag and the store are touched, so the command leaves no trace although it names a
    // job.
    auto refused = send_command(*app_, *state_, "{\"cmd\":\"master\",\n\"id\":\"1\"}");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "request refused: the payload holds a line feed before its end");
    EXPECT_EQ(written(), "");
    EXPECT_FALSE(state_->busy->load());
    EXPECT_FALSE(store_empty());

    // The engine's input is closed: the platform's text; the bookkeeping stands.
    read_end_ = corvane_lib::sidecar::Fd();
    EXPECT_EQ(send_command(*app_, *state_, R"({"id":"2","cmd":"measure"})"), std::optional<std::string>("Broken pipe"));
    // The flag is still up after the failed write, so an error from send_command does not mean
    // that the state is unchanged.
    EXPECT_TRUE(state_->busy->load());

    // No engine input at all.
    state_->stdin_pipe->value.reset();
    // Lowered by hand so that the check after the next call proves that call raised it, even with
    // no input to write to.
    state_->busy->store(false);
    EXPECT_EQ(send_command(*app_, *state_, R"({"id":"3","cmd":"measure"})"),
              std::optional<std::string>("sidecar not ready"));
    EXPECT_TRUE(state_->busy->load());
}

TEST_F(Relay, ConcurrentRequestsArriveAsWholeLines) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);  // blocking: writers wait for the reader
    corvane_lib::sidecar::Fd reader_end(fds[0]);
    // Replaces the non-blocking pipe from SetUp. With that one, a full pipe would give the senders
    // an error instead of making them wait.
    state_->stdin_pipe->value = std::make_unique<EngineInput>(corvane_lib::sidecar::Fd(fds[1]));
    // Filled by the reader thread alone and looked at only after it has been joined, so it needs
    // no lock.
    std::string received;
    std::thread reader([&] {
        char buf[65536];
        ssize_t r;
        while ((r = read(reader_end.get(), buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(r));
    });
    // Each line is also longer than the 4096 bytes that Linux writes to a pipe in one piece, so
    // unless a whole line is sent under one lock, bytes of another sender could land in its
    // middle.
    const std::string padding(5000, 'p');  // several lines fill the pipe, so writes are split
    std::vector<std::thread> senders;
    // The thread number is captured by value, since the loop changes t while earlier threads are
    // still running; it makes each request id distinct, from 0-0 to 5-39.
    for (int t = 0; t < 6; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                Json request = {{"id", std::to_string(t) + "-" + std::to_string(i)}, {"cmd", "ping"}, {"pad", padding}};
                EXPECT_EQ(send_command(*app_, *state_, request.dump()), std::nullopt);
            }
        });
    // The order matters: dropping the input while senders run would fail their requests, and
    // joining the reader before the input is dropped would hang, as its read returns 0 only when
    // the write end is closed.
    for (auto& s : senders) s.join();
    state_->stdin_pipe->value.reset();  // closes the pipe: the reader ends
    reader.join();
    std::size_t lines = 0;
    for (std::size_t at = 0; at < received.size(); ++lines) {
        auto nl = received.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        // Parsing without exceptions turns a torn line into a discarded value, so the failure can
        // name the line.
        Json request = Json::parse(received.substr(at, nl - at), nullptr, false);
        ASSERT_FALSE(request.is_discarded()) << "line " << lines << " is not whole";
        EXPECT_EQ(request["pad"], padding);
        at = nl + 1;
    }
    // Six senders with 40 requests each: a lost or doubled line would change the count.
    EXPECT_EQ(lines, 240u);
}

// ---- the stall watchdog ----

TEST_F(Supervisor, BootingStallsAfterMoreThan180Seconds) {
    // The three steps reach 179, 180 and 181 seconds of silence. The message names the limit of
    // 180, not the 181 seconds that passed.
    advance(179s);
    EXPECT_FALSE(turn());
    advance(1s);
    EXPECT_FALSE(turn());  // exactly the limit is no stall
    advance(1s);
    EXPECT_TRUE(turn());
    EXPECT_EQ(status_json(), R"({"status":"stalled","message":"No activity for 180s"})");
    EXPECT_EQ(events(), (std::vector<Json>{Json{{"event", "sidecar_stalled"}, {"message", "No activity for 180s"}}}));
    EXPECT_NE(log().find("[shell] sidecar stalled: No activity for 180s\n"), std::string::npos);
    advance(600s);
    EXPECT_FALSE(turn());  // reported once

    // The engine's `ready` ends the stall, and the watchdog watches the next job.
    line(R"({"event":"ready","version":"1.3.10"})");
    // Without a running job a ready engine is not watched. The `ready` line restarted the silence
    // at zero, so the 61 seconds below exceed the 60 allowed during a job.
    state_->busy->store(true);
    advance(61s);
    EXPECT_TRUE(turn());
    EXPECT_EQ(status_json(), R"({"status":"stalled","message":"No activity for 60s"})");
}

TEST_F(Supervisor, HeartbeatsKeepAJobQuietAndAnIdleEngineIsNeverWatched) {
    // Set directly rather than through a `ready` line, so the last activity stays at base_ and the
    // hour that follows is real silence.
    set_boot_status(*state_->boot_status, Ready{"1.3.10"});
    advance(3600s);
    EXPECT_FALSE(turn());  // ready and idle
    state_->busy->store(true);
    // 200 rounds of 5 seconds make 1000 seconds of work, far beyond the 60-second limit, yet no
    // single gap is longer than 5. The first heartbeat also ends the idle hour before the first
    // check.
    for (int i = 0; i < 200; ++i) {
        line(R"({"id":"j","event":"heartbeat"})");
        advance(5s);
        EXPECT_FALSE(turn());
    }
    // The last round already left 5 seconds of silence, so 56 more give 61.
    advance(56s);
    EXPECT_TRUE(turn());  // 61 s since the last heartbeat

    // Output after a stall clears the flag but not the status; no second report.
    line(R"({"id":"j","event":"heartbeat"})");
    EXPECT_FALSE(state_->stall_watch->stalled.load());
    // The flag is down, the job is still busy and the silence is twice the limit, so it is the
    // Stalled status that holds back another report.
    advance(120s);
    EXPECT_FALSE(turn());
    EXPECT_EQ(status_json(), R"({"status":"stalled","message":"No activity for 60s"})");
    // The job's result lowers the busy flag but does not bring the status back to ready; in the
    // boot test above, a `ready` line does that.
    line(R"({"id":"j","event":"result","data":{}})");
    EXPECT_FALSE(state_->busy->load());
    EXPECT_EQ(status_json(), R"({"status":"stalled","message":"No activity for 60s"})");
}

TEST_F(Supervisor, AStatusChangeDuringTheTurnStands) {
    // 200 seconds is past the boot limit of 180, so this turn would report a stall if the status
    // were still Booting when it is changed.
    advance(200s);
    // The engine's `ready` lands after the watchdog has read both clocks: its status stands.
    on_clock_read_ = [this] { set_boot_status(*state_->boot_status, Ready{"1.3.10"}); };
    // The hook swaps the status in the middle of the turn. The watchdog may act only on the status
    // it judged; overwriting a newer one would show a working engine as stalled, so flag, status
    // and page all stay untouched.
    EXPECT_FALSE(turn());
    EXPECT_EQ(status_json(), R"({"status":"ready","version":"1.3.10"})");
    EXPECT_FALSE(state_->stall_watch->stalled.load());
    EXPECT_TRUE(events().empty());
}

}  // namespace
