// The de-esser and the kick transient shaper.

#include "signals.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/processors/deesser.hpp"
#include "velmora/processors/transient.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>

namespace velmora::processors {
namespace {

using testing::db;
using testing::rms;
using testing::sine;

TEST(DeEsser, BlockSizeFollowsAttackTime) {
    struct Case {
        double attack_ms;
        int rate;
        std::size_t block;
    };
    const Case cases[] = {
        {2.0, 44100, 22},    {2.0, 48000, 24},  {2.0, 8000, 8},  // 8 is the minimum
        {100.0, 44100, 256},                                     // 256 the maximum
        {11.25, 8000, 22},   {11.75, 8000, 24},                  // 22.5 and 23.5: ties to even
    };
    for (const auto& c : cases)
        EXPECT_EQ(deess_block_size(c.attack_ms, c.rate), c.block) << c.attack_ms << " " << c.rate;
    EXPECT_THROW(deess_block_size(std::nan(""), 44100), ValueError);
}

TEST(DeEsser, LoudBandIsReducedByTheMaximumAboveTheSplit) {
    const int rate = 44100;
    const double freq = 9500.0;
    const auto x = sine(rate, rate, freq, 0.5, {1.0, 1.0});  // -6 dBFS, far above -20 dB
    const auto y = de_ess(x, rate, freq);
    // In steady state the reduction is the full 1.5 dB; only the share of the tone that the
    // zero-phase split high-pass (|H|^2, 0.7 * centre) passes is lowered.
    const double split = 0.7 * freq;
    const double r = std::tan(std::numbers::pi * split / rate) / std::tan(std::numbers::pi * freq / rate);
    const double hp2 = 1.0 / (1.0 + std::pow(r, 4));
    const double expect = (1.0 - hp2) + hp2 * std::pow(10.0, -1.5 / 20.0);
    for (ChannelCount c = 0; c < 2; ++c)
        EXPECT_NEAR(db(rms(y, c, rate / 2, rate - 2000) / rms(x, c, rate / 2, rate - 2000)), db(expect), 0.01);
}

TEST(DeEsser, ReductionReleasesWithItsTimeConstant) {
    // A 16 kHz tone, loud for half a second and then 40 dB quieter. Nearly all of it lies
    // above the split, so the output/input level is the reduction itself: the full 1.5 dB
    // while loud, then falling as 1.5 * exp(-t / 80 ms) once the detector drops.
    const int rate = 44100;
    const FrameCount half = rate / 2;
    AudioBuffer x(2 * half, 1);
    for (FrameCount f = 0; f < x.frames(); ++f)
        x(f, 0) = (f < half ? 0.9 : 0.009) * std::sin(2.0 * std::numbers::pi * 16000.0 * static_cast<double>(f) / rate);
    const auto y = de_ess(x, rate);
    const double split = 0.7 * 9500.0;
    const double r = std::tan(std::numbers::pi * split / rate) / std::tan(std::numbers::pi * 16000.0 / rate);
    const double hp2 = 1.0 / (1.0 + std::pow(r, 4));
    auto level_db = [&](FrameCount at) {
        const FrameCount w = rate / 1000;  // 1 ms around `at`
        return db(rms(y, 0, at - w / 2, at + w / 2) / rms(x, 0, at - w / 2, at + w / 2));
    };
    auto expect_db = [&](double reduction_db) { return db((1.0 - hp2) + hp2 * std::pow(10.0, -reduction_db / 20.0)); };
    EXPECT_NEAR(level_db(half - rate / 10), expect_db(1.5), 0.02);
    for (double ms : {20.0, 40.0, 120.0}) {
        SCOPED_TRACE(ms);
        EXPECT_NEAR(level_db(half + static_cast<FrameCount>(ms / 1000.0 * rate)), expect_db(1.5 * std::exp(-ms / 80.0)),
                    0.03);
    }
}

TEST(DeEsser, QuietSignalPassesUnchanged) {
    // A 200 Hz tone barely reaches the 9.5 kHz detector: every target is 0 and the output
    // is the input up to the split filter's rounding.
    const auto x = sine(20000, 44100, 200.0, 0.5, {1.0, -0.5});
    const auto y = de_ess(x, 44100);
    for (std::size_t i = 0; i < x.samples().size(); ++i) ASSERT_NEAR(y.samples()[i], x.samples()[i], 1e-12);
}

TEST(DeEsser, EdgesOfTheInput) {
    const auto x = testing::noise(500, 2);
    EXPECT_EQ(de_ess(x, 44100, 9500.0, 3.0, -20.0, 0.0).samples(), x.samples());  // no reduction allowed
    EXPECT_TRUE(de_ess(AudioBuffer(0, 2), 44100).empty());
    // The second-order split refuses 9 frames or fewer.
    EXPECT_THROW(de_ess(testing::noise(9, 2), 44100), ValueError);
    EXPECT_EQ(de_ess(testing::noise(10, 2), 44100).frames(), 10u);
}

// Fed a chunk at a time, as the tone line feeds it, the de-esser gives de_ess's samples bit for
// bit: chunks of uneven sizes, the detector and the bands at different points of the track.
TEST(DeEsser, ChunkByChunkMatchesTheWholeTrack) {
    for (const ChannelCount channels : {1, 2, 3}) {
        const int rate = 48000;
        const FrameCount n = 100003;
        AudioBuffer x(n, channels);
        std::uint64_t state = 7;
        for (FrameCount f = 0; f < n; ++f)
            for (ChannelCount c = 0; c < channels; ++c) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                const double noise = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
                const double hat = std::sin(2.0 * 3.14159265358979 * 6000.0 * static_cast<double>(f) / rate);
                x(f, c) = 0.3 * noise + (f % 12000 < 3000 ? 0.6 * hat : 0.02 * hat);
            }
        const AudioBuffer whole = de_ess(x, rate, 6000.0, 3.0, -20.0, 1.5, 2.0, 80.0);
        ASSERT_NE(whole.samples(), x.samples());

        AudioBuffer chunked = x;
        DeEsser d(n, channels, rate, 6000.0, 3.0, -20.0, 1.5, 2.0, 80.0);
        const FrameCount cuts[] = {0, 4097, 4098, 70000, 99999, n};
        for (std::size_t k = 0; k + 1 < std::size(cuts); ++k) {
            const double* at = chunked.data() + cuts[k] * channels;
            const FrameCount len = cuts[k + 1] - cuts[k];
            for (ChannelCount c = channels; c-- > 0;) d.feed(c, at, len);
            d.detect(at, len);
        }
        d.finish_band(0);
        d.apply(chunked);
        EXPECT_EQ(chunked.samples(), whole.samples()) << channels << " channels";
    }
    // Refusals as de_ess's, the length's after the attack's.
    EXPECT_THROW(DeEsser(9, 2, 48000, 6000.0, 3.0, -20.0, 1.5, 2.0, 80.0), ValueError);
    EXPECT_THROW(DeEsser(9, 2, 48000, 6000.0, 3.0, -20.0, 1.5, std::nan(""), 80.0), ValueError);
}

TEST(KickShaper, OnsetBoostedAndSteadyStateUntouched) {
    const int rate = 44100;
    const FrameCount onset = 10000, n = 60000;
    AudioBuffer x(n, 2);
    for (FrameCount f = onset; f < n; ++f) x(f, 0) = x(f, 1) = 0.5;  // a step: constant after the onset
    struct Case {
        double boost_db;
        double lo, hi;  // bounds on the output's extreme around the onset
    };
    for (const Case c : {Case{4.0, 0.5 * 1.45, 0.5 * 1.6}, Case{-4.0, 0.5 * 0.62, 0.5 * 0.75}}) {
        SCOPED_TRACE(c.boost_db);
        const auto y = shape_kick_transients(x, rate, 150.0, c.boost_db);
        double extreme = 0.5;
        for (FrameCount f = onset + 200; f < onset + 4410; ++f)
            extreme = c.boost_db > 0 ? std::max(extreme, y(f, 0)) : std::min(extreme, y(f, 0));
        EXPECT_GT(extreme, c.lo);
        EXPECT_LT(extreme, c.hi);
        // The followers converge: the gain returns to 1.
        EXPECT_NEAR(y(n - 1000, 0), 0.5, 1e-3);
        EXPECT_EQ(y(n - 1000, 0), y(n - 1000, 1));
    }
}

TEST(KickShaper, CopiesAndRefusals) {
    const auto x = testing::noise(1000, 2);
    EXPECT_EQ(shape_kick_transients(x, 44100, 150.0, 0.0).samples(), x.samples());
    const AudioBuffer silence(1000, 2);
    EXPECT_EQ(shape_kick_transients(silence, 44100).samples(), silence.samples());
    EXPECT_THROW(shape_kick_transients(x, 44100, 22050.0), ValueError);  // not clamped
    EXPECT_THROW(shape_kick_transients(x, 44100, 0.0), ValueError);
    EXPECT_THROW(shape_kick_transients(testing::noise(15, 2), 44100), ValueError);
}

}  // namespace
}  // namespace velmora::processors
