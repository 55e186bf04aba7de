// SIGTERM and SIGINT (Ctrl+C) end the program the way closing the window does (the event loop
// ends and the program exits with status 0), before the player has opened audio and while it
// plays through SDL's dummy driver, whose start must not leave the signals unheard.
#include "desktop/support/live_harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sndfile.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;
using corvane_shell::Json;
using corvane_test::LiveHarness;
using corvane_test::TempDir;

void write_wav(const fs::path& p, int rate, int frames) {
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> s(static_cast<std::size_t>(frames) * 2, 0.25f);
    sf_writef_float(f, s.data(), frames);
    sf_close(f);
}

TEST(TerminationSignals, EndTheProgramCleanlyBeforeAndDuringPlayback) {
    TempDir dir;
    const fs::path song = dir.path() / "song.wav";
    write_wav(song, 44100, 44100 * 30);
    for (int sig : {SIGTERM, SIGINT}) {
        for (bool playing : {false, true}) {
            SCOPED_TRACE(std::string(sig == SIGTERM ? "SIGTERM" : "SIGINT") + (playing ? ", playing" : ", idle"));
            TempDir data;
            LiveHarness h(data.path(), {{"SDL_AUDIODRIVER", "dummy"}});
            EXPECT_TRUE(h.call("get_boot_status")["ok"].get<bool>());  // the event loop runs
            if (playing) {
                EXPECT_TRUE(h.call("player_watch_position", {{"channel", "__CHANNEL__:3"}})["ok"].get<bool>());
                auto load =
                    h.call("player_load", {{"originalPath", song.string()}, {"mastered", {{"type", "memory"}}}});
                ASSERT_TRUE(load["ok"].get<bool>()) << load.dump();
                EXPECT_EQ(h.call("player_play")["ok"], true);
                ASSERT_TRUE(h.wait_for([](const Json& j) {
                    return j.value("channel", 0) == 3 && j["message"]["playing"] == true;
                })) << "never played";
            }
            ASSERT_EQ(::kill(h.pid(), sig), 0);
            // The input stays open: only the signal can end the program here.
            EXPECT_TRUE(h.ends_within(std::chrono::seconds(20))) << "still running after the signal";
            EXPECT_EQ(h.finish(), 0);
            EXPECT_EQ(h.end_signal(), 0);
        }
    }
}

}  // namespace
