// The engine executable as the desktop program sees it: standard streams only.
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using testsupport::run_process;
using testsupport::TempDir;

namespace {
const std::string kEngine = VELMORA_SIDECAR_EXE;
}

TEST(EngineProcess, EmptyInputPrintsReadyAndBootLines) {
    TempDir tmp;
    auto r = run_process({kEngine}, "", {{"TMPDIR", tmp.path().string()}});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "{\"event\":\"ready\",\"version\":\"1.3.10\"}\n");
    std::regex boot(
        "\\[sidecar\\] boot: interpreter up, importing DSP libs\n"
        "\\[sidecar\\] boot: imports done in [0-9]+\\.[0-9]{2}s\n");
    EXPECT_TRUE(std::regex_match(r.err, boot)) << r.err;
}

TEST(EngineProcess, PingOverPipes) {
    TempDir tmp;
    auto r = run_process({kEngine}, "{\"id\":\"1\",\"cmd\":\"ping\"}\n", {{"TMPDIR", tmp.path().string()}});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(
        r.out,
        "{\"event\":\"ready\",\"version\":\"1.3.10\"}\n{\"id\":\"1\",\"event\":\"result\",\"data\":{\"pong\":true}}\n");
}

TEST(EngineProcess, UnusableHeartbeatIntervalEndsRightAfterReady) {
    TempDir tmp;
    for (const char* bad : {"abc", "0", "-2", "nan", "inf"}) {
        auto r = run_process({kEngine}, "{\"id\":\"1\",\"cmd\":\"ping\"}\n",
                             {{"TMPDIR", tmp.path().string()}, {"VELMORA_HEARTBEAT_INTERVAL", bad}});
        EXPECT_NE(r.exit_status, 0) << bad;
        EXPECT_EQ(r.out, "{\"event\":\"ready\",\"version\":\"1.3.10\"}\n") << bad;
        EXPECT_NE(r.err.find("[sidecar] fatal: ValueError: VELMORA_HEARTBEAT_INTERVAL must be a number of seconds "
                             "above zero, got '" +
                             std::string(bad) + "'\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST(EngineProcess, HeartbeatIntervalBeyondADayEndsRightAfterReady) {
    TempDir tmp;
    // From about 9.2e9 s the clock's wait wraps and the beat thread would never pause.
    for (const char* bad : {"86400.5", "1e10", "9.3e9", "1e300"}) {
        auto r = run_process({kEngine}, "{\"id\":\"1\",\"cmd\":\"ping\"}\n",
                             {{"TMPDIR", tmp.path().string()}, {"VELMORA_HEARTBEAT_INTERVAL", bad}});
        EXPECT_NE(r.exit_status, 0) << bad;
        EXPECT_EQ(r.out, "{\"event\":\"ready\",\"version\":\"1.3.10\"}\n") << bad;
        EXPECT_NE(r.err.find("[sidecar] fatal: ValueError: VELMORA_HEARTBEAT_INTERVAL must be at most 86400.0 "
                             "seconds, got '" +
                             std::string(bad) + "'\n"),
                  std::string::npos)
            << r.err;
    }
    // A day itself is a usable interval: the command is answered without a beat.
    auto day = run_process({kEngine}, "{\"id\":\"1\",\"cmd\":\"ping\"}\n",
                           {{"TMPDIR", tmp.path().string()}, {"VELMORA_HEARTBEAT_INTERVAL", "86400"}});
    EXPECT_EQ(day.exit_status, 0);
    EXPECT_EQ(
        day.out,
        "{\"event\":\"ready\",\"version\":\"1.3.10\"}\n{\"id\":\"1\",\"event\":\"result\",\"data\":{\"pong\":true}}\n");
}

TEST(EngineProcess, StalePreviewSweepRemovesOnlyOwnRealFolders) {
    TempDir tmp;
    TempDir outside;
    for (const char* name : {"velmora_preview_a1", "velmora_preview_b2", "velmora_preview_render_c3"}) {
        fs::create_directories(tmp / name / "sub");
        std::ofstream(tmp / name / "sub" / "x.wav") << "data";
    }
    // A link named like a preview folder must not lead the sweep into another folder.
    std::ofstream(outside / "keep.txt") << "keep";
    fs::create_directory_symlink(outside.path(), tmp / "velmora_preview_link");
    fs::create_directories(tmp / "unrelated_dir");
    // A folder of another user is left alone (the tests run as root in CI, so chown works there).
    const bool can_chown = ::geteuid() == 0;
    if (can_chown) {
        fs::create_directories(tmp / "velmora_preview_other");
        ASSERT_EQ(::chown((tmp / "velmora_preview_other").c_str(), 65534, 65534), 0);
    }

    auto r = run_process({kEngine}, "", {{"TMPDIR", tmp.path().string()}});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err.rfind("[sidecar] cleanup: removed 3 stale preview dir(s)\n", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(tmp / "velmora_preview_a1"));
    EXPECT_FALSE(fs::exists(tmp / "velmora_preview_render_c3"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(tmp / "unrelated_dir"));
    if (can_chown) {
        EXPECT_TRUE(fs::exists(tmp / "velmora_preview_other"));
    }

    // With nothing left to sweep, no cleanup line.
    TempDir empty;
    auto r2 = run_process({kEngine}, "", {{"TMPDIR", empty.path().string()}});
    EXPECT_EQ(r2.err.find("cleanup"), std::string::npos);
}

TEST(EngineProcess, ClosedReaderEndsTheEngineWithAnErrorNotASignal) {
    TempDir tmp;
    const fs::path err_log = tmp / "stderr.txt";
    int in_pipe[2], out_pipe[2];
    ASSERT_EQ(pipe(in_pipe), 0);
    ASSERT_EQ(pipe(out_pipe), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        int err_fd = open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err_fd, 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
        setenv("TMPDIR", tmp.path().c_str(), 1);
        // The child starts with SIGPIPE at its default action; the engine must ignore it itself.
        std::signal(SIGPIPE, SIG_DFL);
        execl(kEngine.c_str(), kEngine.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    char buf[256];
    ASSERT_GT(read(out_pipe[0], buf, sizeof buf), 0);  // the ready line
    close(out_pipe[0]);                                // the reader goes away
    const std::string req = "{\"id\":\"1\",\"cmd\":\"ping\"}\n";
    ASSERT_EQ(write(in_pipe[1], req.data(), req.size()), static_cast<ssize_t>(req.size()));
    close(in_pipe[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
        EXPECT_NE(WEXITSTATUS(status), 0);
    }
    // The last word is the system's reason in plain text.
    std::stringstream err;
    err << std::ifstream(err_log).rdbuf();
    const std::string text = err.str();
    EXPECT_NE(text.find("[sidecar] fatal: cannot write events: Broken pipe\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Errno"), std::string::npos) << text;
}

TEST(EngineProcess, FileCommandsAnswerThroughTheLoop) {
    TempDir tmp;
    const auto wav = tmp / "tone.wav";
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 " + wav.string() + " synth 1.5 sine 440 2>/dev/null").c_str()),
              0);
    const std::string req = "{\"id\":\"p\",\"cmd\":\"probe_duration\",\"args\":{\"path\":\"" + wav.string() +
                            "\"}}\n"
                            "{\"id\":\"q\",\"cmd\":\"probe_duration\",\"args\":{\"path\":7}}\n";
    auto r = run_process({kEngine}, req, {{"TMPDIR", tmp.path().string()}});
    EXPECT_EQ(r.exit_status, 0);
    std::istringstream lines(r.out);
    std::string ready, first, second;
    std::getline(lines, ready);
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(
        first,
        "{\"id\":\"p\",\"event\":\"result\",\"data\":{\"duration_seconds\":1.5,\"sample_rate\":48000,\"channels\":2}}");
    EXPECT_EQ(second,
              "{\"id\":\"q\",\"event\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"args.path must be a string\"}");
}
