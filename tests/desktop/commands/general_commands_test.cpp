// The general commands end to end through the headless harness: what the page receives.
#include "desktop/support/harness.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using corvane_test::Json;

std::string call(std::uint64_t id, const char* cmd, const Json& args = Json::object()) {
    return Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

TEST(GeneralCommands, AnswerThroughTheHarness) {
    corvane_test::TempDir data, tmp, files;
    auto wav = files.path() / "ten.wav";
    {
        // 16-bit stereo 44.1 kHz header announcing 1,764,000 data bytes: 10 seconds.
        std::ofstream out(wav, std::ios::binary);
        const unsigned char h[] = {'R',  'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E',  'f',  'm',  't',
                                   ' ',  16,  0,   0,   0,  1, 0,   2,   0,   0x44, 0xAC, 0,    0,    0x10, 0xB1,
                                   0x02, 0,   4,   0,   16, 0, 'd', 'a', 't', 'a',  0xA0, 0xEA, 0x1A, 0};
        out.write(reinterpret_cast<const char*>(h), sizeof h);
    }
    auto aiff = files.path() / "zero-rate.aiff";
    {
        // COMM with 441,000 frames and a sample rate of 0: no finite duration.
        std::ofstream out(aiff, std::ios::binary);
        const unsigned char h[] = {'F', 'O', 'R', 'M', 0, 0, 0,  30, 'A', 'I', 'F',  'F',  'C',
                                   'O', 'M', 'M', 0,   0, 0, 18, 0,  2,   0,   0x06, 0xBA, 0xA8,
                                   0,   16,  0,   0,   0, 0, 0,  0,  0,   0,   0,    0};
        out.write(reinterpret_cast<const char*>(h), sizeof h);
    }
    auto art = data.path() / "com.corvane.studio" / "artifacts";
    std::filesystem::create_directories(art / "keep-me");
    std::ofstream(art / "old.wav") << "xx";
    std::ofstream(files.path() / "doomed") << "x";

    auto run = corvane_test::run_harness(
        {
            call(1, "get_audio_state"),
            call(2, "set_exported_path", {{"path", "/out/a.wav"}}),
            call(3, "read_bytes", {{"path", wav.string()}, {"offset", 0}, {"len", 4}}),
            call(4, "read_audio_duration", {{"path", wav.string()}}),
            call(5, "read_audio_duration", {{"path", "/nowhere/song.flac"}}),
            call(6, "export_mastered", {{"path", (files.path() / "x.aiff").string()}, {"format", "aiff"}}),
            call(7, "export_mastered_temp_wav"),
            call(8, "get_temp_dir"),
            call(9, "prune_artifacts", {{"historyArtifactPaths", Json::array()}, {"maxBytes", 5ull << 30}}),
            call(10, "path_exists", {{"path", files.path().string()}}),
            call(11, "delete_file", {{"path", (files.path() / "doomed").string()}}),
            call(12, "pick_file"),
            call(13, "read_third_party_notices"),
            call(14, "send_crash_report",
                 {{"eventType", "crash"}, {"version", "1"}, {"os", "linux"}, {"log", ""}, {"note", ""}}),
            call(15, "read_bytes", {{"path", wav.string()}, {"offset", 40}, {"len", 5}}),
            call(16, "read_audio_duration", {{"path", aiff.string()}}),
        },
        data.path(), "TMPDIR='" + tmp.path().string() + "'");
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    auto value = [&](std::uint64_t id) {
        const Json& a = run.answers[id];
        EXPECT_EQ(a["ok"], true) << a.dump();
        return a["value"];
    };
    auto error = [&](std::uint64_t id) {
        const Json& a = run.answers[id];
        EXPECT_EQ(a["ok"], false) << a.dump();
        return a["error"];
    };
    EXPECT_EQ(
        value(1).dump(),
        R"({"render_id":0,"display_name":"","sample_rate":0,"channels":0,"exported_path":null,"source_tag":"none","artifact_path":null})");
    EXPECT_EQ(value(2), nullptr);
    EXPECT_EQ(value(3), Json::array({82, 73, 70, 70}));
    EXPECT_EQ(value(4).dump(), "10.0");
    EXPECT_EQ(error(5), "use sidecar probe_duration for this format");
    EXPECT_EQ(error(6), "no mastered audio in memory");
    EXPECT_EQ(error(7), "no mastered audio in memory");
    EXPECT_EQ(value(8), tmp.path().string());
    EXPECT_EQ(value(9).dump(), R"({"deleted":0,"freed_bytes":0})");
    EXPECT_FALSE(std::filesystem::exists(art / "old.wav"));
    EXPECT_TRUE(std::filesystem::exists(art / "keep-me"));
    EXPECT_EQ(value(10), true);
    EXPECT_EQ(value(11), nullptr);
    EXPECT_FALSE(std::filesystem::exists(files.path() / "doomed"));
    EXPECT_EQ(value(12), nullptr) << "the harness closes dialogs as cancelled";
    ASSERT_TRUE(value(13).is_string());
    EXPECT_EQ(value(13).get<std::string>().rfind("Corvane \u2014 third-party notices", 0), 0u);
    EXPECT_EQ(
        error(14),
        "invalid args `email` for command `send_crash_report`: command send_crash_report missing required key email");
    EXPECT_EQ(error(15), "read_bytes read: failed to fill whole buffer");
    EXPECT_EQ(value(16), nullptr);

    bool dialog_seen = false;
    for (const auto& line : run.lines)
        if (line.contains("platform") && line["platform"] == "dialog_open") {
            dialog_seen = true;
            EXPECT_EQ(line["options"]["filters"].dump(),
                      R"([{"name":"Audio files","extensions":["wav","flac","aif","aiff","mp3"]}])");
            EXPECT_EQ(line["options"]["multiple"], false);
        }
    EXPECT_TRUE(dialog_seen);
}

}  // namespace
