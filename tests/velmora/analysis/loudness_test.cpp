// The BS.1770-4 meter: K-weighting design, gating, loudness range, block-split invariance,
// and agreement with libebur128 over generated signals.
#include "velmora/analysis/loudness.hpp"

#include "velmora/analysis/signals.hpp"
#include "velmora/core/errors.hpp"

#include <gtest/gtest.h>

#ifdef HAVE_EBUR128
#include <ebur128.h>
#endif

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace ld = velmora::loudness;
using meter_test::Kind;
using meter_test::make_signal;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(KWeighting, MatchesTheStandardTableAt48k) {
    // Coefficient table of BS.1770-4 for 48 kHz.
    const ld::KWeighting kw = ld::k_weighting(48000.0);
    EXPECT_NEAR(kw.shelf.b0, 1.53512485958697, 1e-10);
    EXPECT_NEAR(kw.shelf.b1, -2.69169618940638, 1e-10);
    EXPECT_NEAR(kw.shelf.b2, 1.19839281085285, 1e-10);
    EXPECT_NEAR(kw.shelf.a1, -1.69065929318241, 1e-10);
    EXPECT_NEAR(kw.shelf.a2, 0.73248077421585, 1e-10);
    EXPECT_EQ(kw.highpass.b0, 1.0);
    EXPECT_EQ(kw.highpass.b1, -2.0);
    EXPECT_EQ(kw.highpass.b2, 1.0);
    EXPECT_NEAR(kw.highpass.a1, -1.99004745483398, 1e-10);
    EXPECT_NEAR(kw.highpass.a2, 0.99007225036621, 1e-10);
}

TEST(KWeighting, RefusesRatesItCannotServe) {
    for (double rate : {0.0, -44100.0, kInf, std::nan("")}) {
        EXPECT_THROW(ld::k_weighting(rate), velmora::ValueError) << rate;
    }
    // Below twice the shelf frequency the design is unstable: refused rather than reading +inf.
    for (double rate : {1000.0, 3000.0, 3363.0}) {
        try {
            ld::k_weighting(rate);
            ADD_FAILURE() << rate << " accepted";
        } catch (const velmora::ValueError& e) {
            EXPECT_STREQ(e.what(), "loudness measurement needs a sample rate above 3364 Hz");
        }
    }
    for (double rate : {4000.0, 8000.0}) {
        const auto m = ld::measure_loudness(make_signal(Kind::Noise, rate, 1, 4.0), rate);
        EXPECT_TRUE(std::isfinite(m.integrated_lufs) && m.integrated_lufs < -10.0) << rate;
    }
}

TEST(Loudness, FullScaleReferenceToneReadsItsLevel) {
    // A 1 kHz tone at -18 dBFS on both channels of a stereo pair reads -18 LUFS (the K-weighting
    // gain at 1 kHz and the -0.691 offset cancel by design).
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        velmora::AudioBuffer x(static_cast<std::size_t>(rate * 5), 2);
        const double a = std::pow(10.0, -18.0 / 20.0);
        for (std::size_t f = 0; f < x.frames(); ++f) {
            const double v = a * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(f) / rate);
            x(f, 0) = v;
            x(f, 1) = v;
        }
        EXPECT_NEAR(ld::measure_loudness(x, rate).integrated_lufs, -18.0, 0.05) << rate;
    }
}

struct GateCase {
    const char* name;
    std::vector<double> blocks;
    double expected;
};

class Gating : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gating, AppliesBothGates) {
    const GateCase& c = GetParam();
    const double got = ld::gated_loudness(c.blocks);
    if (std::isinf(c.expected)) {
        EXPECT_EQ(got, c.expected);
    } else {
        EXPECT_NEAR(got, c.expected, 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Gating,
    ::testing::Values(GateCase{"no_blocks", {}, -kInf},
                      GateCase{"all_below_absolute_gate", {-70.5, -200.691, -90.0}, -kInf},
                      GateCase{"absolute_gate_is_inclusive", {-70.0}, -70.0},
                      GateCase{"single_level", {-23.0, -23.0, -23.0}, -23.0},
                      // -40 sits more than 10 LU below the loudness of the rest; -75 fails the absolute gate.
                      GateCase{"relative_gate_drops_quiet_block", {-20.0, -20.0, -40.0, -75.0}, -20.0},
                      // Energy mean of -20 and -26 is -21.97..; both within 10 LU and kept.
                      GateCase{"energy_mean_of_passing",
                               {-20.0, -26.0},
                               -0.691 + 10.0 * std::log10((std::pow(10.0, (-20.0 + 0.691) / 10.0) +
                                                           std::pow(10.0, (-26.0 + 0.691) / 10.0)) /
                                                          2.0)}),
    [](const auto& p) { return std::string(p.param.name); });

struct RangeCase {
    const char* name;
    std::vector<double> short_term;
    double expected;
};

class Range : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Range, GatesThenTakesPercentiles) {
    EXPECT_NEAR(ld::loudness_range(GetParam().short_term), GetParam().expected, 1e-12);
}

std::vector<double> ramp(double from, double step, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(from + step * i);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    ShortTerm, Range,
    ::testing::Values(RangeCase{"empty", {}, 0.0}, RangeCase{"all_silent", {-200.691, -80.0}, 0.0},
                      RangeCase{"flat", {-20.0, -20.0, -20.0}, 0.0},
                      // 21 values -30..-10: ranks round(20 * 0.10) = 2 and round(20 * 0.95) = 19.
                      RangeCase{"ramp", ramp(-30.0, 1.0, 21), 17.0},
                      // -50 lies more than 20 LU below the rest and is dropped by the relative gate.
                      RangeCase{"relative_gate", {-50.0, -20.0, -20.0, -10.0, -10.0}, 10.0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BlockAccumulator, AnySplitGivesIdenticalValues) {
    // One long call runs the K-weighting and the powers side by side in slices; frame by frame
    // and short blocks run them one after the other: the values must not differ by a bit.
    const double rate = 44100.0;
    for (std::size_t channels : {2U, 1U, 3U}) {
        const auto x = make_signal(Kind::Stepped, rate, channels, 7.3);
        ld::BlockAccumulator whole(rate, channels, true);
        whole.add(x.data(), x.frames());
        ASSERT_GT(whole.block_loudness().size(), 60U);
        ASSERT_EQ(whole.short_term_loudness().size(), 5U);  // windows ending at 3, 4, 5, 6, 7 s
        for (std::size_t split : {1U, 7U, 4410U, 65536U, 100003U}) {
            ld::BlockAccumulator acc(rate, channels, true);
            for (std::size_t start = 0; start < x.frames(); start += split) {
                acc.add(x.data() + start * channels, std::min(split, x.frames() - start));
            }
            EXPECT_EQ(acc.block_loudness(), whole.block_loudness()) << channels << " channels, split " << split;
            EXPECT_EQ(acc.short_term_loudness(), whole.short_term_loudness())
                << channels << " channels, split " << split;
        }
    }
}

// Long calls carry the filters' states and the held powers into short calls and back: a
// stream fed short, long, short, long must give what frame-by-frame feeding gives, from
// 32-bit floats as from doubles.
TEST(BlockAccumulator, LongAndShortCallsMixedGiveIdenticalValues) {
    const double rate = 48000.0;
    for (std::size_t channels : {2U, 1U}) {
        const auto wide = make_signal(Kind::Stepped, rate, channels, 20.0);
        const velmora::FloatBuffer narrow = wide.as<float>();
        const std::size_t cuts[] = {0, 30001, 330001, 330002, 400000, wide.frames()};
        const auto fed = [&](const auto& x, bool mixed) {
            ld::BlockAccumulator acc(rate, channels, true);
            if (mixed) {
                for (std::size_t k = 0; k + 1 < std::size(cuts); ++k)
                    acc.add(x.data() + cuts[k] * channels, cuts[k + 1] - cuts[k]);
            } else {
                for (std::size_t f = 0; f < x.frames(); ++f) acc.add(x.data() + f * channels, 1);
            }
            return std::make_pair(acc.block_loudness(), acc.short_term_loudness());
        };
        EXPECT_EQ(fed(wide, true), fed(wide, false)) << channels << " channels, doubles";
        EXPECT_EQ(fed(narrow, true), fed(narrow, false)) << channels << " channels, floats";
    }
}

TEST(BlockAccumulator, HeldSamplesStayBoundedOnLongStreams) {
    const double rate = 8000.0;
    const auto x = make_signal(Kind::Noise, rate, 1, 5.0);
    ld::BlockAccumulator acc(rate, 1);
    constexpr std::size_t block = 1000;
    std::size_t most = 0;
    for (int pass = 0; pass < 60; ++pass) {  // five minutes
        for (std::size_t start = 0; start < x.frames(); start += block) {
            acc.add(x.data() + start, block);
            most = std::max(most, acc.pending_frames());
        }
    }
    EXPECT_EQ(acc.block_loudness().size(), (300 * 8000 - 3200) / 800 + 1);
    EXPECT_LE(most, 2 * acc.window_frames() + block);
}

TEST(BlockAccumulator, WindowAndHopFollowTheRate) {
    struct Case {
        double rate;
        std::size_t window, hop;
    };
    for (const Case& c : {Case{44100.0, 17640, 4410}, Case{48000.0, 19200, 4800}, Case{11025.0, 4410, 1102}}) {
        ld::BlockAccumulator acc(c.rate, 1);
        EXPECT_EQ(acc.window_frames(), c.window) << c.rate;
        EXPECT_EQ(acc.hop_frames(), c.hop) << c.rate;
    }
}

TEST(BlockAccumulator, RefusesChannelCountsOutsideOneToFive) {
    EXPECT_THROW(ld::BlockAccumulator(48000.0, 0), velmora::ValueError);
    EXPECT_THROW(ld::BlockAccumulator(48000.0, 6), velmora::ValueError);
    EXPECT_THROW(ld::BlockAccumulator(0.0, 2), velmora::ValueError);
}

TEST(MeasureLoudness, SilenceAndShortInputsHaveNoLoudness) {
    const double rate = 48000.0;
    struct Case {
        const char* name;
        velmora::AudioBuffer audio;
    };
    const Case cases[] = {
        {"empty", velmora::AudioBuffer(0, 2)},
        {"silence", velmora::AudioBuffer(static_cast<std::size_t>(rate * 5), 2)},
        {"under_one_block", make_signal(Kind::Sine, rate, 2, 0.39)},
    };
    for (const Case& c : cases) {
        const auto m = ld::measure_loudness(c.audio, rate);
        EXPECT_EQ(m.integrated_lufs, -kInf) << c.name;
        EXPECT_EQ(m.loudness_range_lu, 0.0) << c.name;
    }
    // Between one block and one short-term window: loudness, but no range.
    const auto m = ld::measure_loudness(make_signal(Kind::Sine, rate, 2, 1.0), rate);
    EXPECT_TRUE(std::isfinite(m.integrated_lufs));
    EXPECT_EQ(m.loudness_range_lu, 0.0);
}

TEST(MeasureLoudness, FloatAndDoubleInputsAgree) {
    const auto x = make_signal(Kind::Noise, 44100.0, 2, 2.0);
    const auto f = x.as<float>();
    const auto back = f.as<double>();
    EXPECT_EQ(ld::measure_loudness(f, 44100.0).integrated_lufs, ld::measure_loudness(back, 44100.0).integrated_lufs);
}

#ifdef HAVE_EBUR128

struct ReferenceCase {
    double rate;
    std::size_t channels;
    Kind kind;
};

using ReferenceParam = std::tuple<double, std::size_t, Kind>;

std::string case_name(const ::testing::TestParamInfo<ReferenceParam>& info) {
    const auto& [rate, channels, kind] = info.param;
    return std::string(meter_test::kind_name(kind)) + "_" + std::to_string(static_cast<int>(rate)) + "Hz_" +
           std::to_string(channels) + "ch";
}

class AgainstLibebur128 : public ::testing::TestWithParam<ReferenceParam> {};

TEST_P(AgainstLibebur128, IntegratedAndRangeAgree) {
    const auto& [rate, channels, kind] = GetParam();
    const ReferenceCase c{rate, channels, kind};
    const auto x = make_signal(c.kind, c.rate, c.channels, 16.0);

    ebur128_state* st = ebur128_init(static_cast<unsigned>(c.channels), static_cast<unsigned long>(c.rate),
                                     EBUR128_MODE_I | EBUR128_MODE_LRA);
    ASSERT_NE(st, nullptr);
    // Positions carry the weights 1, 1, 1, 1.41, 1.41.
    const int map[] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
    for (unsigned ch = 0; ch < c.channels; ++ch) ASSERT_EQ(ebur128_set_channel(st, ch, map[ch]), EBUR128_SUCCESS);
    ASSERT_EQ(ebur128_add_frames_double(st, x.data(), x.frames()), EBUR128_SUCCESS);
    double ref_lufs = 0.0;
    double ref_lra = 0.0;
    ASSERT_EQ(ebur128_loudness_global(st, &ref_lufs), EBUR128_SUCCESS);
    ASSERT_EQ(ebur128_loudness_range(st, &ref_lra), EBUR128_SUCCESS);
    ebur128_destroy(&st);

    const auto m = ld::measure_loudness(x, c.rate);
    // Same filters, blocks, gates and percentile ranks: only rounding differs (about 1e-10),
    // so the bounds sit far inside the 0.1 LU / 0.5 LU that the routes need.
    EXPECT_NEAR(m.integrated_lufs, ref_lufs, 1e-6);
    EXPECT_NEAR(m.loudness_range_lu, ref_lra, 1e-3);
    if (c.kind == Kind::Stepped) {
        EXPECT_GT(m.loudness_range_lu, 5.0);  // the range path is exercised
    }
}

// ---- the bounded histogram gate ------------------------------------------------------------

// A stereo 48 kHz stream of passages: (seconds, linear level, kind), kind 0 white noise
// (uniform, each channel its own draw), 1 a 1 kHz sine, 2 silence.
struct Passage {
    double seconds;
    double level;
    int kind;
};

velmora::AudioBuffer passages(const std::vector<Passage>& parts, double rate = 48000.0) {
    std::size_t total = 0;
    for (const auto& p : parts) total += static_cast<std::size_t>(p.seconds * rate);
    velmora::AudioBuffer x(total, 2);
    std::uint32_t state = 12345;
    const auto uniform = [&state] {
        state = state * 1664525U + 1013904223U;
        return static_cast<double>(state) / 2147483648.0 - 1.0;
    };
    std::size_t f = 0;
    for (const auto& p : parts) {
        const auto n = static_cast<std::size_t>(p.seconds * rate);
        for (std::size_t k = 0; k < n; ++k, ++f) {
            for (std::size_t c = 0; c < 2; ++c) {
                double v = 0.0;
                if (p.kind == 0) v = uniform();
                if (p.kind == 1) v = std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(k) / rate);
                x(f, c) = p.level * v;
            }
        }
    }
    return x;
}

// The amplitude ratio that puts a 1 kHz tone lasting as long as a louder one `delta_lu`
// above the relative gate that the two make together: with energies e (loud) and q (quiet),
// the gate is (e + q) / 20, and q = gate x 10^(delta / 10).
double quiet_ratio_at_gate(double delta_lu) {
    const double k = std::pow(10.0, delta_lu / 10.0);
    return std::sqrt(k / (20.0 - k));
}

struct HistogramCase {
    const char* name;
    std::vector<Passage> parts;
};

class HistogramGate : public ::testing::TestWithParam<HistogramCase> {};

// The histogram's integrated loudness and range against the full list of values and against
// libebur128 (which keeps every block): within 0.01 LU and 0.02 LU (two percentiles).
TEST_P(HistogramGate, AgreesWithTheListAndLibebur128) {
    const double rate = 48000.0;
    const auto x = passages(GetParam().parts, rate);
    ld::BlockAccumulator list(rate, 2, true);
    ld::BlockAccumulator histogram(rate, 2, true, ld::BlockAccumulator::Keep::Histogram);
    for (std::size_t start = 0; start < x.frames(); start += 65536) {
        const std::size_t n = std::min<std::size_t>(65536, x.frames() - start);
        list.add(x.data() + start * 2, n);
        histogram.add(x.data() + start * 2, n);
    }
    EXPECT_TRUE(histogram.block_loudness().empty());
    EXPECT_TRUE(histogram.short_term_loudness().empty());
    const double want = list.integrated_lufs(), got = histogram.integrated_lufs();
    if (std::isinf(want)) {
        EXPECT_EQ(got, want);
    } else {
        EXPECT_NEAR(got, want, 0.01);
    }
    EXPECT_NEAR(histogram.loudness_range_lu(), list.loudness_range_lu(), 0.02);

    ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(rate), EBUR128_MODE_I | EBUR128_MODE_LRA);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(ebur128_add_frames_double(st, x.data(), x.frames()), EBUR128_SUCCESS);
    double ref_lufs = 0.0, ref_lra = 0.0;
    ASSERT_EQ(ebur128_loudness_global(st, &ref_lufs), EBUR128_SUCCESS);
    ASSERT_EQ(ebur128_loudness_range(st, &ref_lra), EBUR128_SUCCESS);
    ebur128_destroy(&st);
    if (std::isinf(ref_lufs)) {
        EXPECT_TRUE(std::isinf(got));
    } else {
        EXPECT_NEAR(got, ref_lufs, 0.01);
    }
    EXPECT_NEAR(histogram.loudness_range_lu(), ref_lra, 0.02);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, HistogramGate,
    ::testing::Values(
        HistogramCase{"noise_riding_levels",
                      {{20, 0.3, 0}, {15, 0.1, 0}, {25, 0.5, 0}, {10, 0.05, 0}, {20, 0.2, 0}, {10, 0.4, 0}}},
        // Minutes at -50 dB beside loud music: dropped by the relative gate, kept by the absolute one.
        HistogramCase{"long_quiet_stretch", {{20, 0.3, 0}, {120, 0.003, 0}, {20, 0.3, 0}}},
        HistogramCase{"silence_between", {{10, 0.2, 0}, {60, 0.0, 2}, {10, 0.2, 1}}},
        HistogramCase{"only_silence", {{30, 0.0, 2}}}, HistogramCase{"below_absolute_gate", {{30, 0.0002, 0}}},
        HistogramCase{"level_step", {{40, 0.25, 0}, {40, 0.1, 0}}},
        // A quiet tone 0.1 LU above, then below, the relative gate the two passages make:
        // kept in one case, dropped in the other, by the list and by the histogram alike.
        HistogramCase{"tone_just_above_gate", {{30, 0.5, 1}, {30, 0.5 * quiet_ratio_at_gate(0.1), 1}}},
        HistogramCase{"tone_just_below_gate", {{30, 0.5, 1}, {30, 0.5 * quiet_ratio_at_gate(-0.1), 1}}},
        HistogramCase{"above_full_scale", {{20, 4.0, 0}, {20, 40.0, 1}}}),
    [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(Signals, AgainstLibebur128,
                         ::testing::Combine(::testing::Values(44100.0, 48000.0, 96000.0),
                                            ::testing::Values(std::size_t{1}, std::size_t{2}, std::size_t{3},
                                                              std::size_t{4}, std::size_t{5}),
                                            ::testing::Values(Kind::Sine, Kind::Noise, Kind::Stepped)),
                         case_name);

#endif

}  // namespace
