// Commands that open a path the page names refuse anything that is not a regular file (a FIFO,
// a link to a device, a folder) at once, instead of waiting on it: a FIFO without a writer would
// hold a worker (or, for read_bytes, the main thread) for ever, and eight held workers leave every
// other asynchronous command unanswered. Through the headless harness, as the page calls them.
#include "desktop/support/live_harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using corvane_shell::Json;
using corvane_test::LiveHarness;
using corvane_test::TempDir;

// Long enough for any machine, far shorter than the harness's own limit: a call held on a FIFO
// shows as no answer.
constexpr std::chrono::seconds kPrompt{20};

struct Call {
    const char* cmd;
    Json args;
};

// Sends `call` and returns its answer, or an error naming the command when none comes in time.
Json answer_to(LiveHarness& h, std::uint64_t id, const Call& call) {
    h.send_line(Json{{"id", id}, {"cmd", call.cmd}, {"args", call.args}}.dump());
    auto answer = h.wait_for([id](const Json& j) { return j.contains("ok") && j.value("id", 0u) == id; }, 1, kPrompt);
    return answer ? *answer : Json{{"ok", false}, {"error", std::string("no answer to ") + call.cmd}};
}

// Lets any reader still waiting on the FIFO go on (it then reads the end of the stream), so a
// failing run ends instead of hanging the suite.
void release(const fs::path& fifo) {
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

TEST(IrregularPaths, EveryCommandThatOpensAPathRefusesWhatIsNotARegularFile) {
    TempDir data, dir;
    const fs::path fifo = dir.path() / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path device = dir.path() / "zero.wav";
    fs::create_symlink("/dev/zero", device);
    const fs::path folder = dir.path() / "folder.wav";
    fs::create_directory(folder);

    LiveHarness h(data.path(), {{"SDL_AUDIODRIVER", "dummy"}});
    std::uint64_t id = 100;
    for (const fs::path& p : {fifo, device, folder}) {
        const std::string path = p.string();
        const std::string refusal = "'" + path + "' is not a regular file";
        SCOPED_TRACE(path);
        // The rejection of each call; empty: answered, with the lanes' errors below.
        std::vector<std::pair<Call, std::string>> cases;
        cases.push_back({{"read_audio_duration", {{"path", path}}}, refusal});
        cases.push_back(
            {{"read_bytes", {{"path", path}, {"offset", 0}, {"len", 4}}}, "read_bytes: " + path + ": " + refusal});
        cases.push_back({{"soundcloud_upload_track",
                          {{"accessToken", "token"},
                           {"filePath", path},
                           {"title", "t"},
                           {"genre", ""},
                           {"description", ""},
                           {"sharing", "private"},
                           {"tags", ""}}},
                         "read file failed: " + refusal});
        cases.push_back(
            {{"player_load", {{"originalPath", path}, {"mastered", {{"type", "path"}, {"path", path}}}}}, ""});
        for (const auto& [call, error] : cases) {
            SCOPED_TRACE(call.cmd);
            Json answer = answer_to(h, ++id, call);
            if (!error.empty()) {
                EXPECT_EQ(answer["error"], error);
                continue;
            }
            ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
            EXPECT_EQ(answer["value"]["error_a"], "open failed: " + refusal);
            EXPECT_EQ(answer["value"]["error_b"], "open failed: " + refusal);
        }
    }

    // Eight at once, as many as the workers: the commands behind them are still answered.
    for (int i = 0; i < 8; ++i)
        h.send_line(Json{{"id", 500 + i}, {"cmd", "read_audio_duration"}, {"args", {{"path", fifo.string()}}}}.dump());
    EXPECT_TRUE(answer_to(h, 600, {"get_boot_status", Json::object()})["ok"].get<bool>());
    EXPECT_EQ(answer_to(h, 601, {"path_exists", {{"path", fifo.string()}}})["value"], true);
    for (int i = 0; i < 8; ++i) {
        auto answer =
            h.wait_for([i](const Json& j) { return j.contains("ok") && j.value("id", 0) == 500 + i; }, 1, kPrompt);
        ASSERT_TRUE(answer) << "no answer to call " << 500 + i;
        EXPECT_EQ((*answer)["error"], "'" + fifo.string() + "' is not a regular file");
    }
    release(fifo);
    EXPECT_EQ(h.finish(), 0);
}

}  // namespace
