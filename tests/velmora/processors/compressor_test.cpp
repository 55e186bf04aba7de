// Feedback compressor: pass-through, clamps, make-up, the first frame, shared gain and the
// chunked route against one pass.

#include "velmora/processors/compressor.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/processors/saturation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using velmora::AudioBuffer;
using velmora::processors::compress;
using velmora::processors::CompressorSettings;

namespace {

// Runs the compressor on sines and seeded noise and checks it in two ways: against gains worked
// out in the test, and against a second run that must give identical samples. The second kind
// compares settings beyond a limit with the limit itself, chunked runs with a single pass, paired
// channels with separate ones, and the joined compressor and density push with the two in turn.
// Block calls carry their state from one to the next, so blocks must be fed in order.
constexpr double kRate = 44100.0;

// Channels differ by 0.3 rad of phase, so they have equal peaks that fall on different frames. The
// pitch is right at kRate alone.
AudioBuffer tone(std::size_t frames, double amplitude, double hz = 1000.0, std::size_t channels = 2) {
    AudioBuffer a(frames, channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            a(i, c) = amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate + 0.3 * c);
    return a;
}

// Program material with loud and quiet passages.
AudioBuffer programme(std::size_t frames, unsigned seed) {
    // A fixed seed makes the samples repeatable, so exact comparisons between runs are meaningful.
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    AudioBuffer a(frames, 2);
    for (std::size_t i = 0; i < frames; ++i) {
        // The level swings between 0.02 and 0.52, peaking about every 2.4 s. After 20000 frames
        // (0.45 s) it has climbed to about 0.30.
        const double level = 0.02 + 0.5 * std::abs(std::sin(static_cast<double>(i) / kRate * 1.3));
        a(i, 0) = level * g(rng);
        // The right channel is separate noise at 0.7 of the level, so the left is louder on
        // average but not on each frame.
        a(i, 1) = 0.7 * level * g(rng);
    }
    return a;
}

// Takes a plain function pointer, so the lambdas passed in cannot capture. Fields they leave alone
// keep their defaults.
CompressorSettings with(void (*edit)(CompressorSettings&)) {
    CompressorSettings s;
    edit(s);
    return s;
}

// At these ratios the make-up gain must be left out too, or the samples would not match exactly.
// The negative ratio takes the same path, and an empty buffer comes back empty.
TEST(Compressor, RatioAtOrBelowOneIsAnExactCopy) {
    const AudioBuffer a = programme(20000, 1);
    for (double ratio : {1.0, 0.99, 0.5, -3.0}) {
        CompressorSettings s;
        s.ratio = ratio;
        EXPECT_EQ(compress(a, kRate, s).samples(), a.samples()) << ratio;
    }
    EXPECT_TRUE(compress(AudioBuffer(0, 2), kRate).empty());
}

TEST(Compressor, TimeAndRatioSettingsAreClampedToTheirRanges) {
    const AudioBuffer a = programme(30000, 2);
    struct Pair {
        const char* what;
        CompressorSettings given, runs_as;
    };
    // Each pair holds a value outside the range and the limit it must run as: attack 0.02 to 30
    // ms, release 50 to 1200 ms, ratio at most 20, side chain at least 1 Hz.
    const Pair pairs[] = {
        {"attack 0.01 ms", with([](CompressorSettings& s) { s.attack_ms = 0.01; }),
         with([](CompressorSettings& s) { s.attack_ms = 0.02; })},
        {"attack 100 ms", with([](CompressorSettings& s) { s.attack_ms = 100; }),
         with([](CompressorSettings& s) { s.attack_ms = 30; })},
        {"release 2000 ms", with([](CompressorSettings& s) { s.release_ms = 2000; }),
         with([](CompressorSettings& s) { s.release_ms = 1200; })},
        {"release 10 ms", with([](CompressorSettings& s) { s.release_ms = 10; }),
         with([](CompressorSettings& s) { s.release_ms = 50; })},
        {"ratio 50", with([](CompressorSettings& s) { s.ratio = 50; }),
         with([](CompressorSettings& s) { s.ratio = 20; })},
        {"side chain 0.1 Hz", with([](CompressorSettings& s) { s.sc_hpf_hz = 0.1; }),
         with([](CompressorSettings& s) { s.sc_hpf_hz = 1.0; })},
    };
    for (const Pair& p : pairs) {
        const auto got = compress(a, kRate, p.given);
        EXPECT_EQ(got.samples(), compress(a, kRate, p.runs_as).samples()) << p.what;
        // Without this, a setting that was ignored altogether would pass the check above, since
        // both runs would then equal the default one.
        EXPECT_NE(got.samples(), compress(a, kRate).samples()) << p.what << " had no effect at all";
    }
}

TEST(Compressor, QuietPassagesGetTheMakeUpGainAlone) {
    // -40 dBFS is far below the knee: the envelope never leaves 0.
    const AudioBuffer quiet = tone(20000, 0.01);
    struct Case {
        std::optional<double> makeup_db;
        double threshold_db, ratio, want_db;
    };
    // With no make-up given, it is half the reduction at 0 dBFS: 18 * (1 - 1/2) / 2 = 4.5 dB and
    // 24 * (1 - 1/4) / 2 = 9 dB. A given value is applied as it stands, even 0 or a negative one.
    for (const Case& c : {Case{std::nullopt, -18.0, 2.0, 4.5}, Case{std::nullopt, -24.0, 4.0, 9.0},
                          Case{0.0, -18.0, 2.0, 0.0}, Case{-2.0, -18.0, 3.0, -2.0}}) {
        CompressorSettings s;
        s.makeup_db = c.makeup_db;
        s.threshold_db = c.threshold_db;
        s.ratio = c.ratio;
        const auto out = compress(quiet, kRate, s);
        const double m = std::pow(10.0, c.want_db / 20.0);
        for (std::size_t i = 0; i < quiet.frames(); ++i) ASSERT_NEAR(out(i, 0), quiet(i, 0) * m, 1e-15) << i;
    }
}

TEST(Compressor, LoudStartIsReducedFromTheFirstFrame) {
    // Frame 0 is detected from the input itself: side chain b0 * x, level, curve, then the
    // attack coefficient's share of the target.
    AudioBuffer a(10, 1, 0.5);
    // Frame 0 differs from the 0.5 of the rest, so detecting from any other frame would give
    // another gain.
    a(0, 0) = 0.9;
    for (double knee : {0.0, 6.0, 30.0}) {
        CompressorSettings s;
        s.knee_db = knee;
        const auto out = compress(a, kRate, s);
        const double k = std::tan(std::numbers::pi * 80.0 / kRate);
        // First output of a second-order Butterworth high-pass at 80 Hz with empty state, per unit
        // of input. Here k is about 0.0057 and b0 about 0.992, so the level below is about -0.985
        // dB.
        const double b0 = 1.0 / (1.0 + std::numbers::sqrt2 * k + k * k);
        const double level = 20 * std::log10(b0 * 0.9);
        const double lower = -18.0 - knee / 2, upper = -18.0 + knee / 2;
        // The factor -0.5 is 1/ratio - 1 at ratio 2. The target is about -8.51 dB for all three
        // knees, as even the 30 dB knee ends at -3 dB, below the level. With knee 0 both edges
        // meet, so the division by the knee is never reached.
        const double target = level >= upper  ? (level + 18.0) * -0.5
                              : level > lower ? -0.5 * (level - lower) * (level - lower) / (2 * knee)
                                              : 0.0;
        // One frame of a 1 ms attack covers about 2.2 % of the way to the target, so the envelope
        // is about -0.19 dB before the 4.5 dB make-up.
        const double a_coeff = std::exp(-1.0 / (0.001 * kRate));
        const double env = (1 - a_coeff) * target;
        EXPECT_NEAR(out(0, 0), 0.9 * std::pow(10.0, env / 20.0) * std::pow(10.0, 4.5 / 20.0), 1e-12) << knee;
        EXPECT_LT(env, 0.0);
    }
}

TEST(Compressor, AllChannelsShareOneGainDrivenByTheLoudest) {
    const AudioBuffer a = programme(40000, 3);
    const auto out = compress(a, kRate);
    for (std::size_t i = 0; i < a.frames(); i += 97) {
        // Samples near zero are skipped, because dividing by them would magnify rounding beyond
        // the tolerance.
        if (std::abs(a(i, 0)) > 1e-3 && std::abs(a(i, 1)) > 1e-3) {
            ASSERT_NEAR(out(i, 0) / a(i, 0), out(i, 1) / a(i, 1), 1e-12) << i;
        }
    }
    // Swapping the channels swaps the output: the detector takes the largest either way.
    AudioBuffer swapped(a.frames(), 2);
    for (std::size_t i = 0; i < a.frames(); ++i) {
        swapped(i, 0) = a(i, 1);
        swapped(i, 1) = a(i, 0);
    }
    const auto out2 = compress(swapped, kRate);
    for (std::size_t i = 0; i < a.frames(); ++i) ASSERT_EQ(out2(i, 0), out(i, 1));
}

TEST(Compressor, DeeperReductionReleasesMoreSlowly) {
    // A loud second then silence-level tone: the recovery toward the make-up gain takes
    // longer with program dependence than without.
    AudioBuffer a = tone(3 * 44100, 0.9, 1000.0, 1);
    // Drops the tone to 0.009, about -41 dBFS, so that the gain can recover from here on.
    for (std::size_t i = 44100; i < a.frames(); ++i) a(i, 0) *= 0.01;
    auto recovered_at = [&](double pd) {
        CompressorSettings s;
        s.pd_factor = pd;
        s.makeup_db = 0.0;
        const auto out = compress(a, kRate, s);
        // Make-up is 0 dB, so a full recovery is a gain of 1. The first frame within 0.5 dB of
        // that (gain above 0.944) counts as recovered, and the frame count stands for never.
        for (std::size_t i = 44100; i < a.frames(); ++i)
            if (std::abs(a(i, 0)) > 1e-3 && out(i, 0) / a(i, 0) > std::pow(10.0, -0.5 / 20.0)) return i;
        return a.frames();
    };
    const std::size_t plain = recovered_at(0.0), dependent = recovered_at(1.5);
    EXPECT_LT(plain, a.frames());
    // 2000 frames are about 45 ms at this rate.
    EXPECT_GT(dependent, plain + 2000);
}

TEST(Compressor, ChunkedRouteEqualsOnePass) {
    // 60 s x rate + 1 frames: two chunks, the second one frame long.
    const std::size_t n = static_cast<std::size_t>(60 * kRate) + 1;
    const AudioBuffer a = programme(n, 4);
    const auto chunked = compress(a, kRate);
    const auto whole = velmora::processors::detail::compress_loop(a, kRate, {});
    EXPECT_EQ(chunked.samples(), whole.samples());

    // Float samples in, float samples out, the state carried in double between chunks.
    const auto af = a.as<float>();
    EXPECT_EQ(compress(af, kRate).samples(), velmora::processors::detail::compress_loop(af, kRate, {}).samples());

    // Several chunks at a low rate.
    const std::size_t m = static_cast<std::size_t>(60 * 8000) * 3 + 17;
    const AudioBuffer b = programme(m, 5);
    EXPECT_EQ(compress(b, 8000.0).samples(), velmora::processors::detail::compress_loop(b, 8000.0, {}).samples());
}

TEST(Compressor, PairedMonoBlocksEqualEachChannelCompressedAlone) {
    // Dual mono in blocks of uneven length with the state carried, the density push's way.
    using velmora::processors::detail::CompressorState;
    const AudioBuffer a = programme(50000, 6);
    CompressorSettings s;
    s.threshold_db = -22.0;
    s.ratio = 6.0;
    s.attack_ms = 5.0;
    s.release_ms = 120.0;
    s.sc_hpf_hz = 100.0;
    s.makeup_db = 0.0;
    AudioBuffer paired = a;
    CompressorState left, right;
    // Blocks of 1, 4096, 25903 and 20000 frames. The first ends after one frame, so the state is
    // handed over right after the start.
    const std::size_t cuts[] = {0, 1, 4097, 30000, 50000};
    // The data is interleaved, hence the offset of two samples per frame. The last argument is
    // true for the first block alone; the later ones continue from left and right.
    for (std::size_t k = 0; k + 1 < std::size(cuts); ++k)
        velmora::processors::detail::compress_block_pair(paired.data() + 2 * cuts[k], cuts[k + 1] - cuts[k], kRate, s,
                                                         left, right, k == 0);
    for (std::size_t c = 0; c < 2; ++c) {
        std::vector<double> alone = a.channel(c);
        CompressorState st;
        // The reference runs in place on one channel as a single block, with its own fresh state.
        velmora::processors::detail::compress_block(alone.data(), alone.size(), 1, kRate, s, st, true);
        EXPECT_EQ(paired.channel(c), alone) << c;
    }
}

// The density push's wet branch following the compressor chunk by chunk: the same samples
// and progress as the two run one after the other. Long enough for many chunks; also a mono
// input, a wet amount of 0 (no followers), no drive, and a buffer shorter than one chunk.
TEST(Compressor, DensityPushFollowingTheCompressorEqualsTheTwoInTurn) {
    const CompressorSettings linked = with([](CompressorSettings& s) {
        s.threshold_db = -14.0;
        s.ratio = 1.8;
        s.attack_ms = 2.0;
        s.release_ms = 150.0;
    });
    AudioBuffer mono(static_cast<std::size_t>(9 * kRate), 1);
    const AudioBuffer stereo = programme(static_cast<std::size_t>(9 * kRate), 41);
    for (std::size_t i = 0; i < mono.frames(); ++i) mono(i, 0) = stereo(i, 0) + stereo(i, 1);
    const struct {
        const char* name;
        AudioBuffer audio;
        double density, drive_db;
    } cases[] = {
        {"stereo", stereo, 0.2, 1.2},
        {"mono", mono, 0.3, 2.0},
        {"no wet branch", stereo, 0.0, 1.2},
        {"no drive", stereo, 0.25, 0.0},
        {"shorter than a chunk", programme(20000, 42), 0.2, 1.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Progress values are gathered from both routes and must agree in number, order and value.
        std::vector<double> told_apart, told_together;
        AudioBuffer apart = c.audio;
        // This route works in place on a copy, as the case's audio is needed again for the joined
        // call.
        velmora::processors::compress_inplace(apart, kRate, linked);
        apart = velmora::processors::apply_density_push(std::move(apart), kRate, c.density, c.drive_db, -0.5, 4,
                                                        [&](double f) { told_apart.push_back(f); });
        const AudioBuffer together =
            velmora::processors::compress_then_density_push(AudioBuffer(c.audio), kRate, linked, c.density, c.drive_db,
                                                            -0.5, 4, [&](double f) { told_together.push_back(f); });
        EXPECT_TRUE(together.samples() == apart.samples()) << "the samples differ";
        EXPECT_EQ(told_together, told_apart);
    }
    EXPECT_THROW(velmora::processors::compress_then_density_push(AudioBuffer(stereo), 0.0, linked),
                 velmora::ValueError);
}

TEST(Compressor, RefusesABadSampleRate) {
    // NaN is listed apart because it compares false with everything, so a plain test for rates at
    // or below zero would let it through.
    for (double rate : {0.0, -44100.0, std::nan("")})
        EXPECT_THROW(compress(AudioBuffer(10, 1), rate), velmora::ValueError);
}

}  // namespace
