// What really leaves the player: the headless harness plays through SDL's disk driver, which
// writes every rendered frame to a file, and the tests read that file back.
//
// Lane A holds +level on the right channel and lane B -level, so the right channel of the output
// shows the two gains at every frame; the left channel carries moving signals whose own largest
// step is known. A lane switch must move from one level to the other in 15 ms (+-1 ms) of frames,
// and no step of the output may be larger than the signals' own plus what a linear 15 ms ramp adds.
#include "desktop/support/live_harness.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

using corvane_shell::Json;

constexpr int kRate = 48000;
constexpr double kLevel = 0.5;
/// What a linear ramp of at least 14 ms adds to one step, per unit of level difference.
constexpr double kRampStepPerUnit = 1.0 / (0.014 * kRate);

/// A float WAV (decoded exactly) whose frame k holds left(k) and right(k).
void write_lane(const std::filesystem::path& p, std::size_t frames, const std::function<float(std::size_t)>& left,
                float right) {
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = kRate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> s(frames * 2);
    for (std::size_t k = 0; k < frames; ++k) {
        s[2 * k] = left(k);
        s[2 * k + 1] = right;
    }
    sf_writef_float(f, s.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
}

/// Interleaved stereo 32-bit float frames as SDL's disk driver wrote them.
std::vector<float> read_output(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> s(bytes.size() / sizeof(float));
    std::memcpy(s.data(), bytes.data(), s.size() * sizeof(float));
    s.resize(s.size() - s.size() % 2);
    return s;
}

struct Transition {
    std::size_t first = 0;   ///< first frame strictly between the two levels
    std::size_t frames = 0;  ///< frames from the last frame at one level to the first at the other
};

/// The runs of frames whose right channel lies strictly between -level and +level, inside the
/// stretch that starts and ends at a level (the silence before Play and after the unload are
/// outside it). `playing` receives that stretch.
std::vector<Transition> transitions(const std::vector<float>& out, std::pair<std::size_t, std::size_t>& playing) {
    const double eps = 1e-4;
    auto at_level = [&](std::size_t k) { return std::fabs(std::fabs(out[2 * k + 1]) - kLevel) < eps; };
    const std::size_t n = out.size() / 2;
    std::size_t begin = 0, end = 0;
    while (begin < n && !at_level(begin)) ++begin;
    for (std::size_t k = n; k > begin; --k)
        if (at_level(k - 1)) {
            end = k;
            break;
        }
    playing = {begin, end};
    std::vector<Transition> found;
    for (std::size_t k = begin; k < end;) {
        if (at_level(k)) {
            ++k;
            continue;
        }
        std::size_t j = k;
        while (j < end && !at_level(j)) ++j;
        found.push_back({k, j - k + 1});
        k = j;
    }
    return found;
}

/// Largest |out[k+1] - out[k]| of one channel over frames [begin, end).
double largest_step(const std::vector<float>& out, int channel, std::size_t begin, std::size_t end) {
    double m = 0.0;
    for (std::size_t k = begin + 1; k < end; ++k)
        m = std::max(m, std::fabs(static_cast<double>(out[2 * k + channel]) - out[2 * (k - 1) + channel]));
    return m;
}

/// A harness whose output goes to `raw` through SDL's disk driver.
std::unique_ptr<corvane_test::LiveHarness> disk_harness(const std::filesystem::path& data,
                                                        const std::filesystem::path& raw) {
    return std::make_unique<corvane_test::LiveHarness>(
        data, std::map<std::string, std::string>{{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", raw.string()}});
}

/// Polls the position until it reaches `secs` (a bounded wait for progress, not a timing check).
void wait_until_position(corvane_test::LiveHarness& h, double secs) {
    for (int i = 0; i < 3000; ++i) {
        auto pos = h.call("player_get_position");
        ASSERT_TRUE(pos["ok"].get<bool>()) << pos.dump();
        if (pos["value"]["position_secs"].get<double>() >= secs) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "playback never reached " << secs << " s";
}

Json load_args(const std::filesystem::path& a, const std::filesystem::path& b) {
    return {{"originalPath", a.string()}, {"mastered", {{"type", "path"}, {"path", b.string()}}}};
}

TEST(PlayerOutput, LaneSwitchesAre15MillisecondCrossfadesInTheRenderedSamples) {
    corvane_test::TempDir data, dir;
    const double w = 2.0 * M_PI * 440.0 / kRate;
    const float amp = 0.4f;
    // Left: a sine on lane A and the same sine inverted on lane B (a hard cut jumps by up to 0.8).
    write_lane(
        dir.path() / "a.wav", 4 * kRate,
        [&](std::size_t k) { return amp * static_cast<float>(std::sin(w * double(k))); }, static_cast<float>(kLevel));
    write_lane(
        dir.path() / "b.wav", 4 * kRate,
        [&](std::size_t k) { return -amp * static_cast<float>(std::sin(w * double(k))); }, static_cast<float>(-kLevel));
    const auto raw = dir.path() / "out.raw";
    {
        auto h = disk_harness(data.path(), raw);
        auto load = h->call("player_load", load_args(dir.path() / "a.wav", dir.path() / "b.wav"));
        ASSERT_TRUE(load["ok"].get<bool>()) << load.dump();
        ASSERT_EQ(load["value"]["sample_rate"], kRate);
        ASSERT_EQ(h->call("player_play")["ok"], true);
        const char* lanes[] = {"a", "b", "a"};
        double at = 0.4;
        for (const char* lane : lanes) {
            wait_until_position(*h, at);
            ASSERT_EQ(h->call("player_set_lane", {{"lane", lane}})["ok"], true);
            at += 0.5;
        }
        wait_until_position(*h, at);
        ASSERT_EQ(h->call("player_unload")["ok"], true);
        ASSERT_EQ(h->finish(), 0);
    }
    const auto out = read_output(raw);
    std::pair<std::size_t, std::size_t> playing;
    const auto found = transitions(out, playing);
    ASSERT_GT(playing.second, playing.first + static_cast<std::size_t>(kRate)) << "no playback in the output";
    ASSERT_EQ(found.size(), 3u);
    for (const auto& t : found) {
        const double ms = 1000.0 * static_cast<double>(t.frames) / kRate;
        EXPECT_GE(ms, 14.0) << "transition at frame " << t.first;
        EXPECT_LE(ms, 16.0) << "transition at frame " << t.first;
    }
    const double own_left = amp * w;  // largest step of the sines themselves
    EXPECT_LE(largest_step(out, 0, playing.first, playing.second), own_left + 2 * amp * kRampStepPerUnit + 1e-6);
    EXPECT_LE(largest_step(out, 1, playing.first, playing.second), 2 * kLevel * kRampStepPerUnit + 1e-6);
}

TEST(PlayerOutput, TenThousandSwitchesSeeksAndLoopTogglesWhilePlayingStayGlitchFreeAndQuiet) {
    corvane_test::TempDir data, dir;
    // Level lanes: seeks and loop restarts are silent moves, so any step comes from a switch.
    write_lane(
        dir.path() / "a.wav", 20 * kRate, [](std::size_t) { return 0.25f; }, static_cast<float>(kLevel));
    write_lane(
        dir.path() / "b.wav", 20 * kRate, [](std::size_t) { return -0.25f; }, static_cast<float>(-kLevel));
    const auto raw = dir.path() / "out.raw";
    std::string errors;
    {
        auto h = disk_harness(data.path(), raw);
        ASSERT_TRUE(h->call("player_load", load_args(dir.path() / "a.wav", dir.path() / "b.wav"))["ok"].get<bool>());
        ASSERT_EQ(h->call("player_play")["ok"], true);
        wait_until_position(*h, 0.1);
        std::mt19937 rng(17);
        std::uniform_int_distribution<int> pick(0, 2);
        std::uniform_real_distribution<double> secs(0.0, 10.0);
        const char* lanes[] = {"a", "b"};
        for (int i = 0; i < 10000; ++i) {
            Json r;
            switch (pick(rng)) {
                case 0:
                    r = h->call("player_set_lane", {{"lane", lanes[i % 2]}});
                    break;
                case 1:
                    r = h->call("player_seek", {{"secs", secs(rng)}});
                    break;
                default:
                    r = h->call("player_set_loop", {{"on", i % 3 == 0}});
                    break;
            }
            ASSERT_EQ(r["ok"], true) << r.dump();
        }
        auto pos = h->call("player_get_position");
        EXPECT_EQ(pos["value"]["playing"], true) << pos.dump();
        ASSERT_EQ(h->call("player_unload")["ok"], true);
        ASSERT_EQ(h->finish(), 0);
        errors = h->errors();
    }
    const auto out = read_output(raw);
    std::pair<std::size_t, std::size_t> playing;
    transitions(out, playing);
    ASSERT_GT(playing.second, playing.first + static_cast<std::size_t>(kRate / 10)) << "no playback in the output";
    EXPECT_LE(largest_step(out, 0, playing.first, playing.second), 0.5 * kRampStepPerUnit + 1e-6);
    EXPECT_LE(largest_step(out, 1, playing.first, playing.second), 2 * kLevel * kRampStepPerUnit + 1e-6);
    std::size_t lines = 0;
    for (char c : errors) lines += c == '\n';
    EXPECT_LT(lines, 400u) << errors.substr(0, 4000);
}

}  // namespace

namespace {

TEST(PlayerOutput, SixteenBitOutputGivesBackTheDecodedIntegers) {
    corvane_test::TempDir data, dir;
    // Integers around both ends of the scale, where a 32767 scale loses one step.
    const std::vector<std::int16_t> pattern = {32767, -32768, 20000, -20000, 16385, -16385, 1, -1, 12345, 0, 30001, -2};
    const std::size_t frames = 2 * kRate;
    std::vector<std::int16_t> s(frames * 2);
    for (std::size_t k = 0; k < frames; ++k) {
        s[2 * k] = pattern[k % pattern.size()];
        s[2 * k + 1] = pattern[(k + 5) % pattern.size()];
    }
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = kRate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open((dir.path() / "a.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_short(f, s.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
    const auto raw = dir.path() / "out.raw";
    {
        auto h = disk_harness(data.path(), raw);
        ASSERT_EQ(h->call("player_set_device", {{"id", nullptr}, {"sampleFormat", "i16"}})["ok"], true);
        ASSERT_TRUE(h->call("player_load", load_args(dir.path() / "a.wav", dir.path() / "a.wav"))["ok"].get<bool>());
        ASSERT_EQ(h->call("player_play")["ok"], true);
        wait_until_position(*h, 0.5);
        ASSERT_EQ(h->call("player_unload")["ok"], true);
        ASSERT_EQ(h->finish(), 0);
    }
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    std::size_t start = 0;
    while (start + 1 < out.size() && out[start] == 0 && out[start + 1] == 0) start += 2;
    std::size_t end = out.size() - out.size() % 2;
    while (end > start && out[end - 2] == 0 && out[end - 1] == 0) end -= 2;
    const std::size_t played = std::min((end - start) / 2, frames);
    ASSERT_GT(played, static_cast<std::size_t>(kRate / 4)) << "no playback in the output";
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < played; ++k)
        wrong += out[start + 2 * k] != s[2 * k] || out[start + 2 * k + 1] != s[2 * k + 1];
    EXPECT_EQ(wrong, 0u) << "of " << played << " frames";
}

}  // namespace

namespace {

// The snippet preview's two lanes: lane A the source, lane B the rendered window, played in a
// loop. Switching puts lane, loop and position together in one call. The left channel encodes
// each lane's own frame (modulo 65536) so that the recorded output tells which frame of which
// lane was heard: lane A positive, lane B negative; the right channel holds +level on A and
// -level on B as above.
constexpr std::size_t kCycle = 65536;
float position_code(std::size_t k) { return 0.25f + 0.5f * static_cast<float>(k % kCycle) / kCycle; }
/// The lane frame (modulo kCycle) a left sample at full gain encodes.
std::size_t decode_position(float left) {
    const double f = (std::fabs(static_cast<double>(left)) - 0.25) / 0.5 * kCycle;
    return static_cast<std::size_t>(std::llround(f)) % kCycle;
}

TEST(PlayerOutput, SnippetLaneSwitchesTakeLaneLoopAndPositionAsOne) {
    corvane_test::TempDir data, dir;
    const std::size_t window_start = 5 * kRate + 123;  // the source lane's window start
    write_lane(dir.path() / "source.wav", 20 * kRate, position_code, static_cast<float>(kLevel));
    // A whole number of code cycles, so the loop restart keeps the code running on.
    write_lane(
        dir.path() / "preview.wav", 3 * kCycle, [](std::size_t k) { return -position_code(k); },
        static_cast<float>(-kLevel));
    const auto raw = dir.path() / "out.raw";
    const double ws_secs = static_cast<double>(window_start) / kRate;
    constexpr int kSwitchesEachWay = 50;
    {
        // Faster than real time: buffers follow each other 1 ms apart.
        auto h = std::make_unique<corvane_test::LiveHarness>(
            data.path(),
            std::map<std::string, std::string>{
                {"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", raw.string()}, {"SDL_DISKAUDIODELAY", "1"}});
        ASSERT_TRUE(
            h->call("player_load", load_args(dir.path() / "source.wav", dir.path() / "preview.wav"))["ok"].get<bool>());
        auto to_preview = [&] { return h->call("player_set_lane", {{"lane", "b"}, {"loop", true}, {"secs", 0.0}}); };
        auto to_source = [&] {
            return h->call("player_set_lane", {{"lane", "a"}, {"loop", false}, {"secs", ws_secs}});
        };
        ASSERT_EQ(to_preview()["ok"], true);
        ASSERT_EQ(h->call("player_play")["ok"], true);
        // Each lane plays a while, past its crossfade: at least 40 ms from where it started (the
        // lanes' positions lie seconds apart, so a status from before the switch never passes).
        auto played_a_while = [&](const char* lane, double from) {
            for (int i = 0; i < 3000; ++i) {
                auto s = h->call("player_get_position")["value"];
                const double p = s["position_secs"].get<double>();
                if (s["lane"] == lane && p >= from + 0.04 && p < from + 2.0) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            FAIL() << "lane " << lane << " never played from " << from << " s";
        };
        played_a_while("b", 0.0);
        for (int i = 0; i < 2 * kSwitchesEachWay; ++i) {
            const bool source = i % 2 == 0;
            auto r = source ? to_source() : to_preview();
            ASSERT_EQ(r["ok"], true) << r.dump();
            played_a_while(source ? "a" : "b", source ? ws_secs : 0.0);
        }
        auto pos = h->call("player_get_position");
        EXPECT_EQ(pos["value"]["playing"], true) << pos.dump();
        ASSERT_EQ(h->call("player_unload")["ok"], true);
        ASSERT_EQ(h->finish(), 0);
    }
    const auto out = read_output(raw);
    std::pair<std::size_t, std::size_t> playing;
    const auto found = transitions(out, playing);
    ASSERT_GT(playing.second, playing.first) << "no playback in the output";
    // Every switch is one crossfade; a stop would show as a stretch of silence between levels.
    ASSERT_EQ(found.size(), static_cast<std::size_t>(2 * kSwitchesEachWay));
    for (const auto& t : found) {
        const double ms = 1000.0 * static_cast<double>(t.frames) / kRate;
        EXPECT_GE(ms, 14.0) << "transition at frame " << t.first;
        EXPECT_LE(ms, 16.0) << "transition at frame " << t.first;
    }
    // Between two transitions one lane plays alone: the frames of that lane follow one another
    // from where the switch started it (the window start on A, 0 on B), with no jump.
    for (std::size_t i = 0; i < found.size(); ++i) {
        const bool source = i % 2 == 0;
        const std::size_t start = found[i].first;  // the first frame of the new lane
        const std::size_t begin = start + found[i].frames - 1;
        const std::size_t end = i + 1 < found.size() ? found[i + 1].first : playing.second;
        ASSERT_LT(begin, end) << "switch " << i;
        std::size_t wrong = 0, first_wrong = 0;
        for (std::size_t k = begin; k < end; ++k) {
            const float left = out[2 * k];
            const std::size_t expected = ((source ? window_start : 0) + (k - start)) % kCycle;
            const bool ok = (left > 0) == source && decode_position(left) == expected;
            if (!ok && wrong++ == 0) first_wrong = k;
        }
        EXPECT_EQ(wrong, 0u) << (source ? "source" : "preview") << " run " << i << " from frame " << begin
                             << ", first wrong at " << first_wrong;
    }
}

}  // namespace

namespace {

// A history record whose original was moved: the load reports why lane A is missing and the
// master plays alone.
TEST(PlayerOutput, AMovedOriginalLeavesTheMasterPlayingAlone) {
    corvane_test::TempDir data, dir;
    write_lane(
        dir.path() / "master.wav", kRate, [](std::size_t) { return 0.25f; }, static_cast<float>(-kLevel));
    const auto raw = dir.path() / "out.raw";
    {
        auto h = disk_harness(data.path(), raw);
        auto load = h->call("player_load", load_args(dir.path() / "moved" / "original.wav", dir.path() / "master.wav"));
        ASSERT_TRUE(load["ok"].get<bool>()) << load.dump();
        EXPECT_EQ(load["value"]["error_a"], "open failed: No such file or directory");
        EXPECT_TRUE(load["value"]["peaks_a"].is_null());
        EXPECT_EQ(load["value"]["duration_b"], 1.0);
        EXPECT_EQ(load["value"]["sample_rate"], kRate);
        ASSERT_EQ(h->call("player_play")["ok"], true);
        wait_until_position(*h, 0.2);
        EXPECT_EQ(h->call("player_get_position")["value"]["lane"], "b");
        ASSERT_EQ(h->call("player_unload")["ok"], true);
        ASSERT_EQ(h->finish(), 0);
    }
    const auto out = read_output(raw);
    std::pair<std::size_t, std::size_t> playing;
    EXPECT_TRUE(transitions(out, playing).empty());
    ASSERT_GT(playing.second, playing.first + static_cast<std::size_t>(kRate / 10)) << "the master was not heard";
    for (std::size_t k = playing.first; k < playing.second; ++k) {
        ASSERT_FLOAT_EQ(out[2 * k], 0.25f) << k;
        ASSERT_FLOAT_EQ(out[2 * k + 1], static_cast<float>(-kLevel)) << k;
    }
}

}  // namespace
