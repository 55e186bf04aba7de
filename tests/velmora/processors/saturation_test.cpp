// Saturation curves, their anti-aliasing and level match, the mid-range blend, and the
// density push (progress, make-up, ceiling, and chunk boundaries against one pass).

#include "velmora/processors/saturation.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/dsp/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <numbers>
#include <random>
#include <string>

using velmora::AudioBuffer;
using velmora::FloatBuffer;
using velmora::processors::apply_density_push;
using velmora::processors::parallel_mid_saturate;
using velmora::processors::saturate;

namespace {

const char* const kTypes[] = {"tape", "tube", "transistor", "clean", "console"};

AudioBuffer sine(std::size_t frames, double amplitude, double hz, double rate, std::size_t channels = 2) {
    AudioBuffer a(frames, channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            a(i, c) = amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate + 0.5 * c);
    return a;
}

double rms(const AudioBuffer& a) {
    double s = 0;
    for (double v : a.samples()) s += v * v;
    return std::sqrt(s / static_cast<double>(a.samples().size()));
}

// The curves as written down, for an independent check of the antiderivatives.
double curve(const std::string& t, double x) {
    if (t == "tape") return std::tanh(x + 0.3) - std::tanh(0.3);
    if (t == "tube") return std::tanh(x) / (1 + 0.3 * std::exp(-x));
    if (t == "transistor") return x / (1 + std::abs(x));
    if (t == "clean") return std::tanh(x);
    return x >= 0 ? std::tanh(x) : std::tanh(1.4 * x) / 1.4;
}

TEST(Saturate, DriveZeroOrBelowIsAnExactCopy) {
    const AudioBuffer a = sine(1000, 0.7, 440, 44100);
    for (const char* t : kTypes)
        for (double drive : {0.0, -0.5}) {
            EXPECT_EQ(saturate(a, drive, t).samples(), a.samples()) << t;
            EXPECT_EQ(saturate(a, drive, t, 44100.0).samples(), a.samples()) << t;
        }
    const FloatBuffer f = a.as<float>();
    EXPECT_EQ(saturate(f, 0.0, "tape").samples(), f.as<double>().samples());
}

TEST(Saturate, RefusesUnknownTypesAndConsoleWithoutARate) {
    const AudioBuffer a = sine(100, 0.5, 440, 44100);
    EXPECT_THROW(saturate(a, 0.2, "fuzz"), velmora::ValueError);
    try {
        saturate(a, 0.2, "console");
        ADD_FAILURE();
    } catch (const velmora::ValueError& e) {
        EXPECT_STREQ(e.what(), "console saturation requires sr (for pre/de-emphasis)");
    }
}

TEST(Saturate, EachCurveMatchesTheInputRmsBeforeTheDcBlocker) {
    const AudioBuffer a = sine(20000, 0.8, 220, 44100);
    for (const char* t : kTypes)
        for (double drive : {0.15, 1.0, 4.0}) {
            const auto matched = velmora::processors::detail::saturate_level_matched(a, drive, t, 44100.0);
            EXPECT_NEAR(rms(matched), rms(a), 1e-12) << t << " " << drive;
            // It is a real change, not a copy.
            EXPECT_GT(std::abs(matched(100, 0) - a(100, 0)), 1e-6) << t;
        }
}

TEST(Saturate, AntiAliasingAveragesTheCurveOverEachStep) {
    // Two samples: the second is the mean of the curve over the step (Simpson's rule here),
    // the first the curve itself; the level match scales both alike.
    for (const char* t : kTypes) {
        if (std::string(t) == "console") continue;  // needs a rate; its shelves change the samples
        for (auto [x0, x1] : {std::pair{0.2, 0.9}, std::pair{-0.7, 0.4}, std::pair{-1.5, -0.3}}) {
            const double drive = 0.5;
            AudioBuffer a(2, 1);
            a(0, 0) = x0 / (1 + drive);
            a(1, 0) = x1 / (1 + drive);
            const int steps = 2000;
            double integral = 0;
            const double h = (x1 - x0) / steps;
            for (int k = 0; k <= steps; ++k) {
                const double w = (k == 0 || k == steps) ? 1 : (k % 2 ? 4 : 2);
                integral += w * curve(t, x0 + k * h);
            }
            integral *= h / 3;
            const double want = (integral / (x1 - x0)) / curve(t, x0);
            const auto out = velmora::processors::detail::saturate_level_matched(a, drive, t, std::nullopt);
            // The tube antiderivative comes from a 4096-point table.
            EXPECT_NEAR(out(1, 0) / out(0, 0), want, std::string(t) == "tube" ? 1e-5 : 1e-9) << t << " " << x0;
        }
    }
}

TEST(Saturate, TubeTableHoldsItsEndValuesBeyondItsRange) {
    // Driven samples 6 and 7 both lie beyond the table's +5: the antiderivative is held, so
    // that step gives 0; the first sample is the curve itself.
    AudioBuffer a(3, 1);
    a(0, 0) = 3.0;
    a(1, 0) = 3.5;
    a(2, 0) = 0.5;
    const auto out = velmora::processors::detail::saturate_level_matched(a, 1.0, "tube", std::nullopt);
    EXPECT_EQ(out(1, 0), 0.0);
    EXPECT_GT(out(0, 0), 0.0);
}

TEST(Saturate, SilenceStaysSilenceAndTheOffsetIsBlocked) {
    for (const char* t : kTypes) {
        const auto out = saturate(AudioBuffer(500, 2, 0.0), 0.5, t, 44100.0);
        for (double v : out.samples()) ASSERT_EQ(v, 0.0) << t;
    }
    // The tape curve is asymmetric: without the blocker a sine gets an offset, with it
    // (5 Hz, rate known) the offset decays away.
    const AudioBuffer a = sine(44100, 0.9, 100, 44100, 1);
    auto tail_mean = [](const AudioBuffer& x) {
        double s = 0;
        for (std::size_t i = x.frames() / 2; i < x.frames(); ++i) s += x(i, 0);
        return s / static_cast<double>(x.frames() - x.frames() / 2);
    };
    EXPECT_GT(std::abs(tail_mean(saturate(a, 1.0, "tape"))), 1e-2);
    EXPECT_LT(std::abs(tail_mean(saturate(a, 1.0, "tape", 44100.0))), 1e-3);
}

TEST(ParallelMidSaturate, AddsTheSaturatedMidBandOnly) {
    const double rate = 44100;
    for (double drive : {0.0, 0.3}) {
        // In band (about the band's centre): the output grows by about the mix.
        const AudioBuffer mid = sine(44100, 0.3, 632, rate);
        const auto out_mid = parallel_mid_saturate(mid, rate, drive);
        EXPECT_NEAR(rms(out_mid) / rms(mid), 1.3, 0.02) << drive;
        // Far below the band: almost untouched.
        const AudioBuffer low = sine(44100, 0.3, 20, rate);
        EXPECT_NEAR(rms(parallel_mid_saturate(low, rate, drive)) / rms(low), 1.0, 0.02) << drive;
    }
}

// ---------------------------------------------------------------------------------------

TEST(DensityPush, CeilingAloneWhenNothingElseRuns) {
    std::vector<double> progress;
    auto record = [&](double f) { progress.push_back(f); };
    const double c = std::pow(10.0, -0.3 / 20.0);
    AudioBuffer hot = sine(8000, 1.5, 100, 8000);
    const auto out = apply_density_push(hot, 8000.0, 0.0, 0.0, -0.3, 4, record);
    EXPECT_EQ(progress, std::vector<double>{1.0});
    double peak = 0;
    for (std::size_t i = 0; i < hot.samples().size(); ++i) {
        peak = std::max(peak, std::abs(out.samples()[i]));
        ASSERT_NEAR(out.samples()[i], hot.samples()[i] * c / 1.5, 1e-3);
    }
    EXPECT_NEAR(peak, c, 1e-4);
    EXPECT_LE(peak, c);
    // Below the ceiling: untouched.
    const AudioBuffer quiet = sine(8000, 0.5, 100, 8000);
    EXPECT_EQ(apply_density_push(quiet, 8000.0, 0.0, 0.0).samples(), quiet.samples());
}

TEST(DensityPush, CubicMakeUpAndProgress) {
    const double rate = 8000;
    const AudioBuffer quiet = sine(static_cast<std::size_t>(25 * rate), 0.01, 100, rate);
    std::vector<double> progress;
    const auto out = apply_density_push(quiet, rate, 0.0, 1.5, -0.3, 4, [&](double f) { progress.push_back(f); });
    const double d = std::pow(10.0, 1.5 / 20.0);
    const double makeup = d / (d - d * d * d / 3);
    EXPECT_NEAR(makeup, 1.89, 0.005);
    // A small signal is barely shaped, so it comes out raised by the make-up factor.
    EXPECT_NEAR(rms(out) / rms(quiet), makeup, 2e-3);
    ASSERT_EQ(progress.size(), 5u);
    EXPECT_EQ(progress[0], 0.0);
    EXPECT_NEAR(progress[1], 10.0 / 25 * 0.95, 1e-12);
    EXPECT_NEAR(progress[2], 20.0 / 25 * 0.95, 1e-12);
    EXPECT_EQ(progress[3], 0.95);
    EXPECT_EQ(progress[4], 1.0);
}

TEST(DensityPush, ChunkBoundariesLeaveNoClicks) {
    // A 0.5 sine at 100 Hz over three 10 s chunks, against the clipper run over the whole
    // buffer in one go: with real context at each boundary the two agree everywhere (up to
    // the summation order of the interpolator).
    const double rate = 44100;
    const std::size_t n = static_cast<std::size_t>(25 * rate);
    const AudioBuffer a = sine(n, 0.5, 100, rate, 1);
    const double d = std::pow(10.0, 1.5 / 20.0);
    const std::size_t chunk = static_cast<std::size_t>(10 * rate);
    // Reference: the whole buffer interpolated, shaped and decimated in one go.
    std::vector<double> up = velmora::dsp::resample_poly(a.channel(0), 4, 1);
    for (double& u : up) u = (std::abs(u * d) <= 1 ? u * d - std::pow(u * d, 3) / 3 : (u > 0 ? 2.0 / 3 : -2.0 / 3)) / d;
    const std::vector<double> whole = velmora::dsp::resample_poly(up, 1, 4);
    auto worst_db = [&](std::size_t context) {
        AudioBuffer chunked = a;
        velmora::processors::detail::cubic_clip_chunks(chunked, d, 4, chunk, context, {});
        double worst = 0;
        for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(chunked(i, 0) - whole[i]));
        return 20 * std::log10(std::max(worst, 1e-300));
    };
    EXPECT_LT(worst_db(velmora::processors::detail::kClipContextFrames), -80.0);
    // Chunks cut apart with zeros beyond their ends would click at the boundaries.
    EXPECT_GT(worst_db(0), -80.0);

    // The whole push on the same sine: float in, float out, one channel like two.
    const auto pushed = apply_density_push(a.as<float>(), rate, 0.25, 1.5, -0.3);
    EXPECT_EQ(pushed.frames(), n);
    const std::vector<double> mono = apply_density_push(a.samples(), rate, 0.25, 1.5, -0.3);
    const auto framed = apply_density_push(a, rate, 0.25, 1.5, -0.3);
    EXPECT_EQ(mono, framed.samples());
}

// Fed chunk by chunk, as the tone line feeds it, the clipper and its make-up give the whole
// buffer's samples bit for bit, and the ceiling after it the push's: chunks long and short
// (as short as the clipper's context; the last shorter), one to three channels, progress told
// as the push tells it.
TEST(DensityPush, ChunkFedClipperMatchesTheWholeBuffer) {
    const double rate = 44100;
    std::mt19937 rng(5);
    std::normal_distribution<double> white(0.0, 0.4);
    for (const velmora::ChannelCount channels : {1, 2, 3}) {
        const std::size_t n = 70001;
        AudioBuffer a(n, channels);
        for (double& v : a.samples()) v = white(rng);
        std::vector<double> told_whole, told_fed;
        AudioBuffer whole = a;
        velmora::processors::density_push_clip_and_ceiling(whole, rate, 1.2, -0.5, 4,
                                                           [&](double f) { told_whole.push_back(f); });
        AudioBuffer fed = a;
        velmora::processors::DensityClip clip(rate, channels, 1.2, 4);
        const std::size_t cuts[] = {0, 40000, 40032, 40064, 65536, 69990, n};
        for (std::size_t k = 0; k + 1 < std::size(cuts); ++k)
            clip.process(fed.data() + cuts[k] * channels, cuts[k + 1] - cuts[k]);
        clip.finish();
        velmora::processors::density_push_ceiling_after(fed, rate, clip, -0.5,
                                                        [&](double f) { told_fed.push_back(f); });
        EXPECT_EQ(fed.samples(), whole.samples()) << channels << " channels";
        EXPECT_EQ(told_fed, told_whole);
    }
}

TEST(DensityPush, ParallelCompressionAddsToTheFullDrySignal) {
    // The wet branch only ever adds: a loud tone gets louder by less than the wet share,
    // a quiet one (no reduction, no make-up) by exactly 1 + wet.
    const double rate = 44100;
    const AudioBuffer quiet = sine(20000, 0.01, 440, rate);
    const auto q = apply_density_push(quiet, rate, 0.25, 0.0, 0.0);
    for (std::size_t i = 0; i < quiet.samples().size(); ++i)
        ASSERT_NEAR(q.samples()[i], 1.25 * quiet.samples()[i], 1e-15);
    const AudioBuffer loud = sine(20000, 0.5, 440, rate);
    const double gain = rms(apply_density_push(loud, rate, 0.25, 0.0, 0.0)) / rms(loud);
    EXPECT_GT(gain, 1.0);
    EXPECT_LT(gain, 1.25);
}

TEST(DensityPush, RefusesBadSettings) {
    const AudioBuffer a = sine(100, 0.5, 100, 8000);
    EXPECT_THROW(apply_density_push(a, 0.0), velmora::ValueError);
    EXPECT_THROW(apply_density_push(a, 8000.0, 0.15, 1.5, -0.3, 0), velmora::ValueError);
}

}  // namespace
