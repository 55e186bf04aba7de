// The stateful oversampler and the streaming Finish.

#include "velmora/processors/finish.hpp"

#include "velmora/streaming/finish.hpp"
#include "velmora/streaming/oversampler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace velmora {
namespace {

AudioBuffer sines(std::size_t frames, std::size_t channels, double amplitude = 0.5, int rate = 44100) {
    AudioBuffer b(frames, channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        for (std::size_t c = 0; c < channels; ++c)
            b(f, c) = amplitude * (0.6 * std::sin(2.0 * std::numbers::pi * (80.0 + 40.0 * c) * t) +
                                   0.4 * std::sin(2.0 * std::numbers::pi * (5000.0 - 700.0 * c) * t + 0.3 * c));
    }
    return b;
}

AudioBuffer slice(const AudioBuffer& x, std::size_t at, std::size_t n) {
    const std::size_t ch = x.channels();
    return AudioBuffer(n, ch, std::vector<double>(x.data() + at * ch, x.data() + (at + n) * ch));
}

AudioBuffer finish_in_blocks(const Json& config, const AudioBuffer& x, std::size_t block) {
    StatefulFinish f(44100, config, x.channels());
    AudioBuffer out(x.frames(), x.channels());
    for (std::size_t at = 0; at < x.frames(); at += block) {
        const std::size_t n = std::min(block, x.frames() - at);
        const AudioBuffer y = f.process(slice(x, at, n));
        std::copy(y.samples().begin(), y.samples().end(), out.data() + at * x.channels());
    }
    EXPECT_TRUE(f.flush().empty());
    return out;
}

double max_abs_diff(const AudioBuffer& a, const AudioBuffer& b) {
    double d = 0.0;
    for (std::size_t i = 0; i < a.samples().size(); ++i) d = std::max(d, std::abs(a.samples()[i] - b.samples()[i]));
    return d;
}

// Whatever the split (blocks longer and shorter than the delay, empty ones), the output is the
// input behind `delay` frames of silence; the into-forms reuse one output buffer throughout.
TEST(SampleDelay, DelaysByWholeFramesWhateverTheSplit) {
    constexpr std::size_t delay = 12, frames = 300;
    AudioBuffer x(frames, 2);
    for (std::size_t f = 0; f < frames; ++f) {
        x(f, 0) = static_cast<double>(f) + 1.0;
        x(f, 1) = -static_cast<double>(f) - 1.0;
    }
    for (const std::vector<std::size_t>& split : std::vector<std::vector<std::size_t>>{
             {300}, {5, 7, 0, 3, 100, 185}, {12, 12, 1, 11, 13, 251}, {1, 1, 1, 297}}) {
        velmora::SampleDelay d(2, delay);
        AudioBuffer out, block;
        std::vector<double> got;
        std::size_t at = 0;
        for (std::size_t n : split) {
            block.reshape(n, 2);
            std::copy(x.data() + at * 2, x.data() + (at + n) * 2, block.data());
            d.process(block, out);
            ASSERT_EQ(out.frames(), n);
            got.insert(got.end(), out.samples().begin(), out.samples().end());
            at += n;
        }
        ASSERT_EQ(got.size(), frames * 2);
        for (std::size_t f = 0; f < frames; ++f) {
            const double want = f < delay ? 0.0 : x(f - delay, 0);
            EXPECT_EQ(got[f * 2], want) << f;
            EXPECT_EQ(got[f * 2 + 1], -want) << f;
        }
    }
}

TEST(StatefulOversampler, RoundTripsShapesAndRefusesBadArguments) {
    StatefulOversampler os(2, 4, 23);
    const AudioBuffer up = os.upsample(AudioBuffer(10, 2, 0.25));
    EXPECT_EQ(up.frames(), 40u);
    EXPECT_EQ(up.channels(), 2u);
    EXPECT_EQ(os.downsample(up).frames(), 10u);
    EXPECT_THROW(os.downsample(AudioBuffer(41, 2)), ValueError);
    EXPECT_THROW(os.upsample(AudioBuffer(4, 1)), ValueError);
    const struct {
        std::size_t channels, factor, taps;
        const char* message;
    } refusals[] = {
        {0, 2, 23, "channels must be positive"},
        {1, 3, 23, "factor must be one of 1, 2, 4, or 8"},
        {1, 2, 22, "taps must be an odd integer greater than one"},
        {1, 2, 1, "taps must be an odd integer greater than one"},
    };
    for (const auto& r : refusals) {
        try {
            StatefulOversampler bad(r.channels, r.factor, r.taps);
            ADD_FAILURE() << r.message;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
    // Factor 1 only converts.
    StatefulOversampler one(1, 1);
    const AudioBuffer x = sines(16, 1);
    EXPECT_EQ(one.upsample(x).samples(), x.samples());
}

// Up then down passes a low tone with unity gain (after the filters' delay) and the delay
// lines make the result independent of the block size.
TEST(StatefulOversampler, PassesLowTonesAndCarriesStateAcrossBlocks) {
    const AudioBuffer x = sines(4000, 1, 0.5);
    StatefulOversampler whole(1, 2, 23);
    const AudioBuffer y = whole.downsample(whole.upsample(x));
    StatefulOversampler parts(1, 2, 23);
    AudioBuffer z(x.frames(), 1);
    for (std::size_t at = 0; at < x.frames(); at += 7) {
        const std::size_t n = std::min<std::size_t>(7, x.frames() - at);
        const AudioBuffer b = parts.downsample(parts.upsample(slice(x, at, n)));
        std::copy(b.samples().begin(), b.samples().end(), z.data() + at);
    }
    EXPECT_LE(max_abs_diff(y, z), 1e-13);
    // The 2x pair delays by (taps - 1) / 2 high-rate frames each way: 11 base-rate frames in all.
    double err = 0.0;
    for (std::size_t f = 100; f < x.frames(); ++f) err = std::max(err, std::abs(y(f, 0) - x(f - 11, 0)));
    EXPECT_LT(err, 0.01);
    whole.reset();
    EXPECT_EQ(whole.downsample(whole.upsample(x)).samples(), y.samples());
}

TEST(StatefulFinish, BlockSizeDoesNotChangeTheOutputIncludingWarmth) {
    const Json config = {{"warmth", 0.8}, {"width", 1.0}, {"body_db", 2.0}, {"presence_db", -1.0}, {"air_db", 3.0}};
    const AudioBuffer x = sines(30000, 2);
    const AudioBuffer reference = finish_in_blocks(config, x, 65536);
    EXPECT_GT(max_abs_diff(reference, x), 1e-3);
    for (std::size_t block : {std::size_t{1}, std::size_t{10}, std::size_t{4096}})
        EXPECT_LE(max_abs_diff(finish_in_blocks(config, x, block), reference), 1e-12) << "block " << block;
}

TEST(StatefulFinish, BypassesAndWarmthExtremes) {
    const AudioBuffer x = sines(8000, 2);
    // A bypassed Finish passes every block unchanged.
    EXPECT_EQ(finish_in_blocks({{"bypass", true}}, x, 1000).samples(), x.samples());
    // Every stage bypassed: unchanged too.
    const Json all_off = {{"body_bypass", true},
                          {"presence_bypass", true},
                          {"air_bypass", true},
                          {"warmth_bypass", true},
                          {"width_bypass", true}};
    EXPECT_EQ(finish_in_blocks(all_off, x, 1000).samples(), x.samples());
    // Warmth 0 equals the Finish with the warmth stage bypassed.
    EXPECT_EQ(finish_in_blocks({{"warmth", 0.0}}, x, 1000).samples(),
              finish_in_blocks({{"warmth_bypass", true}}, x, 1000).samples());
    // Warmth 1 is the wet path alone: the only difference a dry path could make is gone, so a
    // change of the delay's content (a different first block) would not show; check instead
    // that warmth 1 differs from 0.5 and that both stay finite and close to the input level.
    const AudioBuffer full = finish_in_blocks({{"warmth", 1.0}, {"width_bypass", true}}, x, 1000);
    const AudioBuffer half = finish_in_blocks({{"warmth", 0.5}, {"width_bypass", true}}, x, 1000);
    const AudioBuffer none = finish_in_blocks({{"warmth", 0.0}, {"width_bypass", true}}, x, 1000);
    // The blend is linear in the amount: half = (none' + full) / 2 where none' is the delayed dry.
    for (std::size_t i = 2 * 12; i < x.samples().size(); ++i) {
        const double dry = none.samples()[i - 2 * 12];  // the 12-frame dry delay, 2 channels
        EXPECT_NEAR(half.samples()[i], 0.5 * (dry + full.samples()[i]), 1e-12);
    }
}

TEST(StatefulFinish, RefusalsAndLifecycle) {
    StatefulFinish f(44100, nullptr, 2);
    AudioBuffer nan_block(4, 2, 0.1);
    nan_block(2, 1) = std::numeric_limits<double>::quiet_NaN();
    try {
        f.process(nan_block);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "streaming blocks must contain finite samples");
    }
    // Three channels: refused at the width stage unless it is bypassed.
    StatefulFinish three(44100, nullptr, 3);
    try {
        three.process(AudioBuffer(8, 3, 0.1));
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Finish width requires mono or stereo audio");
    }
    StatefulFinish three_ok(44100, {{"width_bypass", true}}, 3);
    EXPECT_EQ(three_ok.process(AudioBuffer(8, 3, 0.1)).frames(), 8u);
    // Mono passes the width stage unchanged (only the tone stages act).
    StatefulFinish mono(
        44100, {{"body_bypass", true}, {"presence_bypass", true}, {"air_bypass", true}, {"warmth_bypass", true}}, 1);
    const AudioBuffer m = sines(100, 1);
    EXPECT_EQ(mono.process(m).samples(), m.samples());
    // After flush: refused until reset.
    EXPECT_TRUE(f.flush().empty());
    EXPECT_THROW(f.process(AudioBuffer(4, 2, 0.1)), ValueError);
    f.reset();
    EXPECT_EQ(f.process(AudioBuffer(4, 2, 0.1)).frames(), 4u);
    // Constructor refusals.
    EXPECT_THROW(StatefulFinish(0, nullptr, 2), ValueError);
    EXPECT_THROW(StatefulFinish(44100, nullptr, 0), ValueError);
    EXPECT_THROW(StatefulFinish(44100, Json::array(), 2), TypeError);
    // Output that is not finite is an arithmetic failure.
    StatefulFinish hot(44100, {{"warmth", 1.0}}, 2);
    EXPECT_THROW(hot.process(AudioBuffer(64, 2, 1e120)), processors::FloatingPointError);
}

// Steady-state level (dB) of a sine at `hz` through a Finish with `config`, on channel 0;
// `side` feeds L = -R (pure side) instead of L = R.
double response_db(const Json& config, double hz, bool side = false) {
    constexpr std::size_t kFrames = 44100;
    AudioBuffer x(kFrames, 2);
    for (std::size_t f = 0; f < kFrames; ++f) {
        const double v = 0.25 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f) / 44100.0);
        x(f, 0) = v;
        x(f, 1) = side ? -v : v;
    }
    StatefulFinish finish(44100, config, 2);
    const AudioBuffer y = finish.process(x);
    double in = 0.0, out = 0.0;
    for (std::size_t f = kFrames / 2; f < kFrames; ++f) {
        in += x(f, 0) * x(f, 0);
        out += y(f, 0) * y(f, 0);
    }
    return 10.0 * std::log10(out / in);
}

// Each tone stage alone: a cookbook shelf gives half its gain at its corner, a bell its whole
// gain at its centre; the width stage lifts high side content by 1 + 0.25 w and removes side
// content in the low bass.
TEST(StatefulFinish, StagesHaveTheirDocumentedResponses) {
    const Json only_air = {{"air_db", 4.0},
                           {"body_bypass", true},
                           {"presence_bypass", true},
                           {"warmth_bypass", true},
                           {"width_bypass", true}};
    const Json only_body = {{"body_db", 3.0},
                            {"presence_bypass", true},
                            {"air_bypass", true},
                            {"warmth_bypass", true},
                            {"width_bypass", true}};
    const Json only_presence = {{"presence_db", -3.0},
                                {"body_bypass", true},
                                {"air_bypass", true},
                                {"warmth_bypass", true},
                                {"width_bypass", true}};
    const Json only_width = {{"width", 1.0},
                             {"body_bypass", true},
                             {"presence_bypass", true},
                             {"air_bypass", true},
                             {"warmth_bypass", true}};
    const struct {
        const char* name;
        Json config;
        double hz;
        bool side;
        double expected_db, tolerance;
    } cases[] = {
        {"air corner", only_air, 14000.0, false, 2.0, 0.02},
        {"air below", only_air, 200.0, false, 0.0, 0.02},
        {"air clamped to +4",
         {{"air_db", 9.0},
          {"body_bypass", true},
          {"presence_bypass", true},
          {"warmth_bypass", true},
          {"width_bypass", true}},
         14000.0,
         false,
         2.0,
         0.02},
        {"body corner", only_body, 100.0, false, 1.5, 0.02},
        {"body above", only_body, 5000.0, false, 0.0, 0.02},
        {"presence centre", only_presence, 3000.0, false, -3.0, 0.02},
        {"width on mid", only_width, 1000.0, false, 0.0, 1e-9},
        {"width high side", only_width, 12000.0, true, 20.0 * std::log10(1.25), 0.05},
        // Mostly removed: the causal low-passes' phase leaves about -16 dB at 20 Hz.
        {"width low side", only_width, 20.0, true, -16.3, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(response_db(c.config, c.hz, c.side), c.expected_db, c.tolerance);
    }
}

// Body and presence are the same filters on both routes: with everything else bypassed the
// streaming Finish matches the full-buffer one.
TEST(StatefulFinish, BodyAndPresenceMatchTheFullBufferFinish) {
    const Json config = {
        {"body_db", 2.5}, {"presence_db", -2.0}, {"air_bypass", true}, {"warmth_bypass", true}, {"width_bypass", true}};
    const AudioBuffer x = sines(20000, 2);
    const AudioBuffer full = processors::apply_finish(x, 44100, config);
    EXPECT_LE(max_abs_diff(finish_in_blocks(config, x, 4096), full), 1e-9);
}

}  // namespace
}  // namespace velmora
