// Lanes whose header claims a rate no output plays are refused before a sample is decoded: a
// small file claiming 1 Hz would otherwise become a day of audio once converted to the stream's
// rate. Through the headless harness on SDL's dummy driver, before a stream is open and while
// one is, with the harness's peak memory measured (and its address space capped, so a fault
// shows as a failure instead of taking the machine's memory).
#include "desktop/support/live_harness.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using corvane_shell::Json;
using corvane_test::LiveHarness;
using corvane_test::TempDir;

void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_be(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// 16-bit PCM WAV with the given header rate and a quiet ramp as its samples.
void write_wav(const fs::path& p, std::uint32_t rate, std::uint16_t channels, std::uint32_t frames) {
    const std::uint32_t data = frames * channels * 2u;
    std::string f = "RIFF";
    put_le(f, 36 + data, 4);
    f += "WAVEfmt ";
    put_le(f, 16, 4);
    put_le(f, 1, 2);
    put_le(f, channels, 2);
    put_le(f, rate, 4);
    put_le(f, static_cast<std::uint64_t>(rate) * channels * 2u, 4);
    put_le(f, channels * 2u, 2);
    put_le(f, 16, 2);
    f += "data";
    put_le(f, data, 4);
    for (std::uint32_t i = 0; i < frames * channels; ++i) put_le(f, i % 512, 2);
    std::ofstream(p, std::ios::binary) << f;
}

// 16-bit AIFF with the given integer rate as its 80-bit extended float.
void write_aiff(const fs::path& p, std::uint32_t rate, std::uint16_t channels, std::uint32_t frames) {
    const std::uint32_t data = frames * channels * 2u;
    std::string f = "FORM";
    put_be(f, 4 + 26 + 16 + data, 4);
    f += "AIFFCOMM";
    put_be(f, 18, 4);
    put_be(f, channels, 2);
    put_be(f, frames, 4);
    put_be(f, 16, 2);
    int shift = 0;
    while ((std::uint64_t{rate} << shift) < (std::uint64_t{1} << 63)) ++shift;
    put_be(f, static_cast<std::uint64_t>(16383 + 63 - shift), 2);
    put_be(f, std::uint64_t{rate} << shift, 8);
    f += "SSND";
    put_be(f, 8 + data, 4);
    put_be(f, 0, 8);
    for (std::uint32_t i = 0; i < frames * channels; ++i) put_be(f, i % 512, 2);
    std::ofstream(p, std::ios::binary) << f;
}

TEST(LaneRates, RatesNoOutputPlaysAreRefusedBeforeDecoding) {
    TempDir data, dir;
    const struct {
        const char* name;
        std::uint32_t rate;
        std::uint16_t channels;
        std::uint32_t frames;
        bool aiff;
        bool refused;
    } cases[] = {
        {"one-hertz.wav", 1, 2, 88200, false, true},            // 353 KB
        {"seven-hertz.wav", 7, 1, 33075, false, true},          // 66 KB
        {"three-hertz.aiff", 3, 2, 44100, true, true},          // 176 KB
        {"below.wav", 7999, 1, 8000, false, true},              // just below the lowest rate
        {"above.wav", 768001, 1, 8000, false, true},            // just above the highest
        {"claims-2g.wav", 2147483647u, 2, 88200, false, true},  // 2^31 - 1 Hz
        {"lowest.wav", 8000, 1, 8000, false, false},            // the bounds themselves play
        {"highest.aiff", 768000, 1, 8000, true, false},
    };
    // A legitimate lane opens the stream first for the second round, so the refused ones meet
    // both routes: converted afterwards (no stream yet) and converted while decoding.
    const fs::path plain = dir.path() / "plain.wav";
    write_wav(plain, 44100, 2, 4410);
    for (const auto& c : cases) {
        if (c.aiff)
            write_aiff(dir.path() / c.name, c.rate, c.channels, c.frames);
        else
            write_wav(dir.path() / c.name, c.rate, c.channels, c.frames);
    }
    for (bool stream_open : {false, true}) {
        SCOPED_TRACE(stream_open ? "stream open" : "no stream yet");
        LiveHarness h(data.path(), {{"SDL_AUDIODRIVER", "dummy"}}, {"/usr/bin/prlimit", "--as=4000000000", "--"});
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (stream_open) {
                auto first =
                    h.call("player_load", {{"originalPath", plain.string()}, {"mastered", {{"type", "memory"}}}});
                ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
            } else {
                ASSERT_TRUE(h.call("player_unload")["ok"].get<bool>());
            }
            const std::string path = (dir.path() / c.name).string();
            auto load =
                h.call("player_load", {{"originalPath", path}, {"mastered", {{"type", "path"}, {"path", path}}}});
            ASSERT_TRUE(load["ok"].get<bool>()) << load.dump();
            const Json& v = load["value"];
            if (c.refused) {
                const std::string refusal =
                    "unsupported sample rate: " + std::to_string(c.rate) + " Hz (a lane plays at 8000 to 768000 Hz)";
                EXPECT_EQ(v["error_a"], refusal);
                EXPECT_EQ(v["error_b"], refusal);
            } else {
                EXPECT_TRUE(v["error_a"].is_null() && v["error_b"].is_null()) << v.dump();
                EXPECT_EQ(v["sample_rate"], c.rate);
                EXPECT_EQ(v["duration_a"], static_cast<double>(c.frames) / c.rate);
            }
        }
        EXPECT_EQ(h.finish(), 0);
        // The program itself with both lanes of the largest accepted file: far under what a
        // converted day of audio would take.
        EXPECT_LT(h.peak_kib(), 400 * 1024) << "KiB";
    }
}

}  // namespace
