// Exports of the in-memory master replace the user's file only when whole: a full disk or a
// kill in the middle of the write leaves the previous file byte for byte, and no partial file
// beside it. The desktop program runs as the headless harness with a stand-in engine whose
// master result fills the store; the kill is real (the kernel ends the harness when a write
// passes the file-size limit).
#include "desktop/support/harness.hpp"
#include "desktop/support/live_harness.hpp"
#include "platform/replacing_file.hpp"
#include "sidecar/spawn.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using corvane_shell::Json;
using corvane_test::LiveHarness;
using corvane_test::TempDir;

const fs::path kFakeEngine = fs::path(__FILE__).parent_path().parent_path() / "sidecar" / "fake_engine.py";

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// 100000 frames: every export format is several times the 64 KiB file-size limit below, while
// the harness's log stays far under it.
std::map<std::string, std::string> engine_env() {
    return {{corvane_lib::sidecar::kEngineOverrideVariable, kFakeEngine.string()},
            {"FAKE_ENGINE_MODE", "ok"},
            {"FAKE_MASTER_FRAMES", "100000"}};
}

TEST(ExportReplace, AFullDiskOrAKillLeavesThePreviousFileWhole) {
    if (!corvane_lib::sidecar::development_engine_build())
        GTEST_SKIP() << "a release build starts only an installed engine";
    const std::string limit = "--fsize=65536";
    struct Case {
        const char* name;
        std::vector<std::string> launcher;
        Json args;
        bool killed;              ///< the kernel ends the harness in the middle of the write
        const char* error_start;  ///< else: the export's rejection starts so
    } cases[] = {
        {"full disk, WAV",
         {"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit " + limit + " -- \"$0\""},
         {{"bitDepth", 24}},
         false,
         "WAV write failed: File too large"},
        {"full disk, AIFF",
         {"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit " + limit + " -- \"$0\""},
         {{"bitDepth", 16}, {"format", "aiff"}},
         false,
         "AIFF write failed: File too large"},
        {"killed, WAV", {"/usr/bin/prlimit", limit, "--"}, {{"bitDepth", 24}}, true, ""},
        {"killed, AIFF", {"/usr/bin/prlimit", limit, "--"}, {{"bitDepth", 24}, {"format", "aiff"}}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data, out;
        const fs::path dest = out.path() / "My Master.wav";
        std::string previous(5000, '\0');
        for (std::size_t i = 0; i < previous.size(); ++i) previous[i] = static_cast<char>(i * 7 + 3);
        std::ofstream(dest, std::ios::binary) << previous;

        LiveHarness h(data.path(), engine_env(), c.launcher);
        ASSERT_TRUE(h.wait_for_event("event", "ready"));
        EXPECT_EQ(h.call("send_command", {{"payload", R"({"id":"m","cmd":"master","args":{}})"}})["value"], nullptr);
        ASSERT_TRUE(h.wait_for_event("id", "m"));
        Json args = c.args;
        args["path"] = dest.string();
        h.send_line(Json{{"id", 77}, {"cmd", "export_mastered"}, {"args", args}}.dump());
        auto answer = h.wait_for([](const Json& j) { return j.value("id", 0u) == 77u && j.contains("ok"); });
        if (c.killed) {
            EXPECT_FALSE(answer);
            h.finish();
            EXPECT_EQ(h.end_signal(), SIGXFSZ);
        } else {
            ASSERT_TRUE(answer);
            EXPECT_EQ((*answer)["error"].get<std::string>().rfind(c.error_start, 0), 0u) << (*answer)["error"];
            EXPECT_EQ(h.finish(), 0);
        }
        EXPECT_EQ(read_all(dest), previous);
        // The failed export's partial file is gone; a killed one's stays hidden.
        auto names = names_in(out.path());
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "My Master.wav");
        if (!c.killed) {
            EXPECT_EQ(names.size(), 1u);
        }
        for (std::size_t i = 0; i + 1 < names.size(); ++i) EXPECT_EQ(names[i].front(), '.') << names[i];
    }
}

// What a killed export left is removed by the next export into that folder; the hidden files of
// a writer still running, links, and names that are not such siblings stay.
TEST(ExportReplace, TheNextExportRemovesWhatAKilledOneLeft) {
    if (!corvane_lib::sidecar::development_engine_build())
        GTEST_SKIP() << "a release build starts only an installed engine";
    TempDir out;
    const fs::path dest = out.path() / "Mix.wav";
    auto export_into = [&](std::vector<std::string> launcher) {
        TempDir data;
        LiveHarness h(data.path(), engine_env(), std::move(launcher));
        EXPECT_TRUE(h.wait_for_event("event", "ready"));
        h.call("send_command", {{"payload", R"({"id":"m","cmd":"master","args":{}})"}});
        EXPECT_TRUE(h.wait_for_event("id", "m"));
        h.send_line(Json{{"id", 5}, {"cmd", "export_mastered"}, {"args", {{"path", dest.string()}}}}.dump());
        auto answer = h.wait_for([](const Json& j) { return j.value("id", 0u) == 5u && j.contains("ok"); });
        h.finish();
        return answer;
    };
    EXPECT_FALSE(export_into({"/usr/bin/prlimit", "--fsize=65536", "--"}));  // killed mid-way
    std::vector<std::string> left;
    for (const auto& name : names_in(out.path()))
        if (name != "Mix.wav") left.push_back(name);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".Mix.wav.corvane-") && left[0].ends_with(".part")) << left[0];

    // A process that has ended, for a sibling no one writes any more.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone), alive = std::to_string(getpid());
    const struct {
        std::string name;
        bool link;
        bool stays;
    } planted[] = {
        {".Other.wav.corvane-" + dead + "-abcdefgh.part", false, false},
        {".Other.wav.corvane-" + alive + "-abcdefgh.part", false, true},  // its writer still runs
        {".Link.wav.corvane-" + dead + "-abcdefgh.part", true, true},
        {".Other.wav.corvane-" + dead + "-abcdefg.part", false, true},  // not a sibling's name
        {".Other.wav.abcdefgh.part", false, true},
        {".notes.part", false, true},
    };
    for (const auto& p : planted) {
        if (p.link)
            fs::create_symlink(dest, out.path() / p.name);
        else
            std::ofstream(out.path() / p.name) << "x";
    }

    auto answer = export_into({});
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["value"], dest.string());
    std::vector<std::string> expected = {"Mix.wav"};
    for (const auto& p : planted)
        if (p.stays) expected.push_back(p.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(out.path()), expected);
}

TEST(ExportReplace, AWholeExportReplacesTheFileAndKeepsItsMode) {
    if (!corvane_lib::sidecar::development_engine_build())
        GTEST_SKIP() << "a release build starts only an installed engine";
    TempDir data, out;
    const std::string long_name = std::string(251, 'n') + ".wav";  // the longest name a folder holds
    const fs::path dest = out.path() / long_name;
    std::ofstream(dest, std::ios::binary) << "old";
    ASSERT_EQ(chmod(dest.c_str(), 0640), 0);
    LiveHarness h(data.path(), engine_env());
    ASSERT_TRUE(h.wait_for_event("event", "ready"));
    h.call("send_command", {{"payload", R"({"id":"m","cmd":"master","args":{}})"}});
    ASSERT_TRUE(h.wait_for_event("id", "m"));
    EXPECT_EQ(h.call("export_mastered", {{"path", dest.string()}, {"bitDepth", 16}, {"dither", false}})["value"],
              dest.string());
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(names_in(out.path()), std::vector<std::string>{long_name});
    EXPECT_EQ(fs::file_size(dest), 44u + 100000u * 2u);
    struct stat st {};
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(ExportReplace, SiblingNamesAreHiddenAndFitAFolderEntry) {
    using corvane_lib::platform::ReplacingFile;
    const struct {
        std::string name;
        std::size_t bytes;
    } cases[] = {
        {"a.wav", 1 + 5 + 1 + 8 + 5},
        {std::string(255, 'x'), 255},
        {std::string(250, 'y') + "\xC3\xA9.wav", 255},
    };
    for (const auto& c : cases) {
        std::string sibling = ReplacingFile::sibling_name(c.name, "abcdefgh");
        EXPECT_EQ(sibling.front(), '.');
        EXPECT_LE(sibling.size(), 255u);
        EXPECT_TRUE(sibling.ends_with(".abcdefgh.part")) << sibling;
        EXPECT_EQ(sibling.size(), c.bytes) << sibling;
    }
    // A cut never leaves half a character.
    std::string accented;
    for (int i = 0; i < 130; ++i) accented += "\xC3\xA9";
    std::string sibling = ReplacingFile::sibling_name(accented, "abcdefgh");
    std::string kept = sibling.substr(1, sibling.size() - 1 - std::string(".abcdefgh.part").size());
    EXPECT_EQ(kept.size() % 2, 0u);
}

}  // namespace
