// Mono bass and mid/side width.

#include "velmora/processors/stereo.hpp"

#include "signals.hpp"
#include "velmora/core/errors.hpp"

#include <gtest/gtest.h>

namespace velmora::processors {
namespace {

using testing::db;
using testing::rms;
using testing::sine;

TEST(MonoBass, OppositePolarityLowBandCancels) {
    const int rate = 44100;
    struct Case {
        double freq;
        double max_db, min_db;  // output level against input, after the filters settle
    };
    // 40 Hz is summed away (the high band keeps ~-38 dB of it); 5 kHz stays.
    for (const Case c : {Case{40.0, -35.0, -60.0}, Case{5000.0, 0.01, -0.01}}) {
        SCOPED_TRACE(c.freq);
        const auto x = sine(rate, rate, c.freq, 0.5, {1.0, -1.0});
        const auto y = mono_bass(x, rate);
        for (ChannelCount ch = 0; ch < 2; ++ch) {
            const double level = db(rms(y, ch, rate / 2) / rms(x, ch, rate / 2));
            EXPECT_LT(level, c.max_db);
            EXPECT_GT(level, c.min_db);
        }
    }
}

TEST(MonoBass, BelowCrossoverBothChannelsCarryTheSameLowBand) {
    // Left only at 30 Hz: both outputs get half of it, so they nearly agree.
    const int rate = 44100;
    const auto x = sine(rate, rate, 30.0, 0.5, {1.0, 0.0});
    const auto y = mono_bass(x, rate);
    EXPECT_LT(db(rms(y, 0, rate / 2) / rms(y, 1, rate / 2)), 0.5);
    EXPECT_NEAR(db(rms(y, 1, rate / 2) / rms(x, 0, rate / 2)), db(0.5), 0.6);
}

TEST(MonoBass, MonoInputAndRefusedCrossovers) {
    const auto mono = testing::noise(300, 1);
    EXPECT_EQ(mono_bass(mono, 44100).samples(), mono.samples());
    const auto stereo = testing::noise(300, 2);
    EXPECT_THROW(mono_bass(stereo, 44100, 22050.0), ValueError);
    EXPECT_THROW(mono_bass(stereo, 44100, -5.0), ValueError);
}

TEST(MonoBass, LongStretchesEqualShortBlocksBitForBit) {
    // A long buffer runs its two bands on two threads; short blocks run them in turn.
    const auto x = testing::noise(150001, 2);
    const auto whole = mono_bass(x, 44100, 100.0);
    MonoBassSplitter splitter;
    splitter.prepare(2, 44100.0, 100.0);
    AudioBuffer blocks = x;
    for (FrameCount a = 0; a < blocks.frames(); a += 1000)
        splitter.process(blocks.data() + a * 2, std::min<FrameCount>(1000, blocks.frames() - a));
    EXPECT_EQ(whole.samples(), blocks.samples());
}

TEST(StereoWidth, WidthIsClampedAndActsOnTheFirstTwoChannels) {
    const auto x = testing::noise(400, 3);
    auto expect_width = [&](const AudioBuffer& y, double w) {
        for (FrameCount f = 0; f < x.frames(); ++f) {
            const double mid = (x(f, 0) + x(f, 1)) / 2.0, side = (x(f, 0) - x(f, 1)) / 2.0 * w;
            ASSERT_DOUBLE_EQ(y(f, 0), mid + side);
            ASSERT_DOUBLE_EQ(y(f, 1), mid - side);
            ASSERT_EQ(y(f, 2), x(f, 2));
        }
    };
    struct Case {
        double asked, used;
    };
    for (const Case c : {Case{0.0, 0.0}, Case{0.5, 0.5}, Case{1.5, 1.5}, Case{2.0, 1.5}, Case{-1.0, 0.0}}) {
        SCOPED_TRACE(c.asked);
        expect_width(adjust_stereo_width(x, 44100, c.asked), c.used);
    }
    // Width 0 is mono; width 1 and mono input are unchanged.
    const auto mono = adjust_stereo_width(x, 44100, 0.0);
    for (FrameCount f = 0; f < x.frames(); ++f) ASSERT_EQ(mono(f, 0), mono(f, 1));
    EXPECT_EQ(adjust_stereo_width(x, 44100, 1.0).samples(), x.samples());
    const auto one = testing::noise(50, 1);
    EXPECT_EQ(adjust_stereo_width(one, 44100, 0.0).samples(), one.samples());
}

}  // namespace
}  // namespace velmora::processors
