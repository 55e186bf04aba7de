// Properties of the filter kit that the golden vectors do not pin: refusals, edge
// extensions, lengths and symmetry.

#include "velmora/core/errors.hpp"
#include "velmora/dsp/biquad.hpp"
#include "velmora/dsp/butter.hpp"
#include "velmora/dsp/convolve.hpp"
#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace velmora::dsp {
namespace {

// Checks the filter kit by properties rather than stored numbers: bad arguments must throw
// ValueError, output lengths must follow a formula, and results must be symmetric or agree with a
// simpler computation. The Butterworth designers supply the Sos cascades that the filtering tests
// then run. Where two routes should do the same arithmetic, as with pieces, channels, blocks and
// the resampler's direct sum, the comparison is exact; elsewhere a small tolerance absorbs
// rounding. Random inputs come from fixed seeds, so a failure repeats on the next run.
TEST(Butterworth, RefusesCutoffsOutsideTheOpenBand) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int order;
        double cutoff;
    };
    // Half of 44100 is 22050, so that case sits exactly on the upper limit and must be refused as
    // well. NaN compares false with everything, so a range check written as "too low or too high"
    // would let it through. The last case has a good cutoff and fails on its order alone.
    for (const Case c :
         {Case{4, 0.0}, Case{4, -10.0}, Case{4, 22050.0}, Case{4, 30000.0}, Case{4, nan}, Case{0, 100.0}}) {
        SCOPED_TRACE(testing::Message() << c.order << " @ " << c.cutoff);
        EXPECT_THROW(butter_lowpass(c.order, c.cutoff, 44100.0), ValueError);
        EXPECT_THROW(butter_highpass(c.order, c.cutoff, 44100.0), ValueError);
    }
    // Both edges lie inside the band here; only their order, low above high, is wrong.
    EXPECT_THROW(butter_bandpass(2, 2000.0, 200.0, 44100.0), ValueError);
    EXPECT_THROW(butter_bandpass(2, 200.0, 22050.0, 44100.0), ValueError);
    // One hertz below half the sample rate is still a legal cutoff, which pins the limit from the
    // inside.
    EXPECT_NO_THROW(butter_lowpass(4, 22049.0, 44100.0));
}

TEST(Butterworth, SectionCountAndDcGain) {
    // Order N gives ceil(N/2) sections; low-pass has unit gain at DC, high-pass zero.
    for (int order : {1, 2, 3, 4, 5, 8}) {
        SCOPED_TRACE(order);
        const Sos lp = butter_lowpass(order, 1000.0, 48000.0);
        const Sos hp = butter_highpass(order, 1000.0, 48000.0);
        // Integer division rounds the halves up: order 5 gives (5 + 1) / 2 = 3 sections, order 4
        // gives 5 / 2 = 2.
        EXPECT_EQ(lp.size(), static_cast<std::size_t>((order + 1) / 2));
        double g_lp = 1.0, g_hp = 1.0;
        // At DC z is 1, so a section's gain is the sum of its b terms over the sum of its a terms,
        // with a0 taken as 1. The sections run in series, so their gains multiply.
        for (const auto& s : lp) g_lp *= (s.b0 + s.b1 + s.b2) / (1.0 + s.a1 + s.a2);
        for (const auto& s : hp) g_hp *= (s.b0 + s.b1 + s.b2) / (1.0 + s.a1 + s.a2);
        EXPECT_NEAR(g_lp, 1.0, 1e-9);
        EXPECT_NEAR(g_hp, 0.0, 1e-12);
    }
}

TEST(ZeroPhase, EdgeExtensionLengthAndRefusal) {
    struct Case {
        int order;
        std::size_t padlen;
    };
    // A first-order section (odd orders) does not count as a full section.
    for (const Case c : {Case{2, 9}, Case{4, 15}, Case{3, 12}}) {
        // The expected lengths all equal 3 * (order + 1): 9, 15 and 12. Orders 3 and 4 both have
        // two sections, so the section count alone would not tell 12 from 15.
        SCOPED_TRACE(c.order);
        const Sos sos = butter_highpass(c.order, 100.0, 44100.0);
        EXPECT_EQ(sosfiltfilt_padlen(sos), c.padlen);
        // A signal exactly as long as the edge is refused; one sample more is the shortest
        // accepted, and the output keeps the input's length.
        EXPECT_THROW(sosfiltfilt(sos, std::vector<double>(c.padlen, 1.0)), ValueError);
        EXPECT_EQ(sosfiltfilt(sos, std::vector<double>(c.padlen + 1, 1.0)).size(), c.padlen + 1);
    }
}

TEST(ZeroPhase, ImpulseResponseIsSymmetric) {
    const Sos sos = butter_highpass(4, 200.0, 44100.0);
    const std::size_t n = 8001, mid = 4000;
    std::vector<double> x(n, 0.0);
    x[mid] = 1.0;
    // Filtering forwards and then backwards makes the impulse response even around the impulse,
    // whatever the phase of a single pass.
    const auto y = sosfiltfilt(sos, x);
    double peak = 0.0;
    for (double v : y) peak = std::max(peak, std::fabs(v));
    // Offsets up to 2999 compare samples 1001 to 6999, which leaves 1001 samples clear at each
    // end, away from the edge extension. The tolerance scales with the peak because the tails are
    // far smaller than the centre.
    for (std::size_t k = 1; k < 3000; ++k) ASSERT_NEAR(y[mid - k], y[mid + k], 1e-12 * peak) << k;
    // The centre value is the average of the squared gain over the whole band. A 200 Hz cut
    // removes only about 1% of 22050 Hz, so nearly all of the impulse must remain; this also rules
    // out an all-zero output, which would pass the symmetry check.
    EXPECT_GT(y[mid], 0.9);
}

// Handed over in pieces of any size (the first longer than the edge), strided or not, the
// zero-phase filter gives sosfiltfilt's samples bit for bit.
TEST(ZeroPhase, PiecesGiveTheWholeSignalsSamples) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const std::size_t n = 5003;
    std::vector<double> stereo(2 * n);
    for (double& v : stereo) v = u(rng);
    for (const Sos& sos : {butter_lowpass(4, 150.0, 44100.0), butter_highpass(2, 3000.0, 44100.0)}) {
        const std::size_t edge = sosfiltfilt_padlen(sos);
        std::vector<double> right(n);
        // The reference gets the right channel as a contiguous copy, while the pieces below read
        // the same samples in place from the interleaved buffer.
        for (std::size_t i = 0; i < n; ++i) right[i] = stereo[2 * i + 1];
        const std::vector<double> want = sosfiltfilt(sos, right);
        // The shortest first piece is one sample more than the edge, and n hands over the whole
        // signal at once. Later pieces have no such minimum.
        for (const std::size_t first : {edge + 1, std::size_t{1000}, n}) {
            std::vector<double> work;
            ZeroPhaseInPieces passes(sos, n, work);
            std::size_t at = 0, size = first;
            while (at < n) {
                const std::size_t count = std::min(size, n - at);
                // Frame at starts at index 2 * at, the + 1 selects the right channel, and the
                // stride of 2 skips the left. A wrong offset or stride would mix in unrelated
                // random values and break the exact match.
                passes.forward(stereo.data() + 2 * at + 1, count, 2);
                at += count;
                // After a first piece of 1000 the next is 1000 % 97 + 1 = 31, then 32 and so on up
                // to 97, and then 1. The min above trims the last piece to what is left.
                size = size % 97 + 1;  // 1, 2, ... then round again
            }
            // The result is asked for only once all n samples announced to the constructor have
            // been handed over, and it is read while passes and work are still alive.
            const double* got = passes.finish();
            EXPECT_TRUE(std::equal(want.begin(), want.end(), got)) << "first piece " << first;
        }
    }
}

TEST(ZeroPhase, ConstantPassesThroughLowPassUnchanged) {
    // Steady-state initial conditions: no start-up transient at either end.
    const auto y = sosfiltfilt(butter_lowpass(4, 500.0, 44100.0), std::vector<double>(200, 0.25));
    // A low-pass has unit gain at DC, so a settled filter returns 0.25 from the first sample to
    // the last; starting from zero state would show as a ramp at the ends.
    for (double v : y) ASSERT_NEAR(v, 0.25, 1e-12);
}

// Buffers of several channels are filtered channel by channel, whatever loop shape serves
// them: every channel must come out bit for bit as the single-signal filters give it.
TEST(MultiChannel, EachChannelFiltersExactlyLikeOneSignal) {
    struct Case {
        const char* name;
        Sos sos;
    };
    const std::vector<Case> cases = {
        {"lowpass 4", butter_lowpass(4, 150.0, 44100.0)},
        {"highpass 3 (first-order section)", butter_highpass(3, 2000.0, 44100.0)},
        {"highpass 2", butter_highpass(2, 7000.0, 48000.0)},
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (const auto& c : cases) {
        // Two channels take the dedicated stereo routine in the block test below, while one and
        // three go through the strided single-channel one.
        for (ChannelCount channels : {ChannelCount{1}, ChannelCount{2}, ChannelCount{3}}) {
            // The shorter length is the least that sosfiltfilt accepts, so nearly the whole signal
            // lies within reach of the edge extension.
            for (FrameCount frames : {sosfiltfilt_padlen(c.sos) + 1, FrameCount{1000}}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(channels) + " channels, " +
                             std::to_string(frames) + " frames");
                AudioBuffer audio(frames, channels);
                for (FrameCount f = 0; f < frames; ++f)
                    for (ChannelCount ch = 0; ch < channels; ++ch) audio(f, ch) = dist(rng);
                const AudioBuffer zero_phase = sosfiltfilt(c.sos, audio);
                const AudioBuffer causal = sosfilt(c.sos, audio);
                // The same causal filtering in two blocks, the state carried between them.
                AudioBuffer blocks(audio);
                // Each channel owns one state with a pair of values per section, all zero, so the
                // blocks start from rest. Sharing a state between channels would leak one signal
                // into another.
                std::vector<SosState> states(channels, SosState(c.sos.size(), {0.0, 0.0}));
                // The blocks are unequal on purpose of coverage: 1000 frames split into 333 and
                // 667, and 16 frames into 5 and 11.
                const FrameCount split = frames / 3;
                for (const auto& [start, count] : {std::pair{FrameCount{0}, split}, std::pair{split, frames - split}}) {
                    // Samples are interleaved, so frame start begins at start * channels, and
                    // channel ch is found ch samples further on.
                    double* at = blocks.data() + start * channels;
                    if (channels == 2) {
                        sosfilt_inplace_stereo(c.sos, at, count, states[0], states[1]);
                    } else {
                        for (ChannelCount ch = 0; ch < channels; ++ch)
                            sosfilt_inplace(c.sos, at + ch, count, channels, states[ch]);
                    }
                }
                for (ChannelCount ch = 0; ch < channels; ++ch) {
                    std::vector<double> x(frames);
                    for (FrameCount f = 0; f < frames; ++f) x[f] = audio(f, ch);
                    const auto want_zero_phase = sosfiltfilt(c.sos, x);
                    const auto want_causal = sosfilt(c.sos, x);
                    for (FrameCount f = 0; f < frames; ++f) {
                        // Exact equality is intended: a loop that reordered the arithmetic would
                        // differ in the last bits, and a tolerance would hide that.
                        ASSERT_EQ(zero_phase(f, ch), want_zero_phase[f])
                            << "zero-phase, channel " << ch << " frame " << f;
                        ASSERT_EQ(causal(f, ch), want_causal[f]) << "causal, channel " << ch << " frame " << f;
                        ASSERT_EQ(blocks(f, ch), want_causal[f]) << "blocks, channel " << ch << " frame " << f;
                    }
                }
            }
        }
    }
}

TEST(Resample, OutputLengthIsCeilOfRatio) {
    struct Case {
        std::size_t n, up, down, out;
    };
    // For example 100 samples at 147/160 give 14700 / 160 = 91.875, rounded up to 92. The factors
    // 2/2 keep the length, and an empty input stays empty instead of throwing.
    for (const Case c : {Case{10, 3, 2, 15}, Case{11, 1, 4, 3}, Case{1, 4, 1, 4}, Case{100, 147, 160, 92},
                         Case{7, 2, 2, 7}, Case{0, 2, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.up << "/" << c.down);
        EXPECT_EQ(resample_poly(std::vector<double>(c.n, 1.0), c.up, c.down).size(), c.out);
    }
}

// The resampler as a plain sum: zero-stuff by up, filter with fir * up centred on each output
// instant, keep every down-th sample; terms in ascending input order.
std::vector<double> direct_resample(const std::vector<double>& x, std::size_t up, std::size_t down,
                                    const std::vector<double>& fir) {
    // This is the index of the centre tap for an odd filter length: 63 taps give 31. An even
    // length has no such tap.
    const std::size_t half = (fir.size() - 1) / 2;
    const std::size_t n_out = (x.size() * up + down - 1) / down;
    std::vector<double> y(n_out, 0.0);
    for (std::size_t o = 0; o < n_out; ++o) {
        // Output o sits at up-sampled time o * down; tap k of the filter meets up-sampled
        // index o * down + half - k, which is input i when it equals i * up.
        double acc = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The difference is taken in signed arithmetic because it goes negative for inputs
            // beyond the filter's reach. With up 2, down 1 and 63 taps, output 0 meets input 0 at
            // tap 31 and input 15 at tap 1; input 16 gives -1 and is skipped.
            const long long k = static_cast<long long>(o * down + half) - static_cast<long long>(i * up);
            // Scaling the tap by up makes good the level lost to the stuffed zeros. The tap is
            // scaled before it meets the sample, and that grouping matters because the results are
            // compared exactly.
            if (k >= 0 && k < static_cast<long long>(fir.size()))
                acc += fir[static_cast<std::size_t>(k)] * static_cast<double>(up) * x[i];
        }
        y[o] = acc;
    }
    return y;
}

TEST(Resample, EqualsTheDirectSumExactly) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    struct Factors {
        std::size_t up, down;
    };
    for (const Factors f :
         {Factors{2, 1}, Factors{1, 2}, Factors{4, 1}, Factors{1, 4}, Factors{3, 2}, Factors{147, 160}}) {
        // Lengths 1, 5 and 37 are shorter than the 63 custom taps, so there the filter overhangs
        // the signal; 700 also covers outputs with full support.
        for (std::size_t n : {1u, 5u, 37u, 700u}) {
            SCOPED_TRACE(testing::Message() << f.up << "/" << f.down << ", " << n << " samples");
            std::vector<double> x(n);
            for (auto& v : x) v = dist(gen);
            // The direct sum gets the very filter that the call without taps is expected to use,
            // so a mismatch points to the summation or to a different default.
            const auto fir = resample_default_fir(f.up, f.down);
            EXPECT_EQ(resample_poly(x, f.up, f.down), direct_resample(x, f.up, f.down, fir));
            const auto taps = firwin_lowpass(63, 0.5, 8.0);
            EXPECT_EQ(resample_poly(x, f.up, f.down, taps), direct_resample(x, f.up, f.down, taps));
        }
    }
}

TEST(Convolve, FullLengthAndSmoothSizes) {
    EXPECT_TRUE(fftconvolve({}, {1.0}).empty());
    // Full convolution has 3 + 3 - 1 = 5 values; the middle one is 3 * 0 + 2 * 1 + 1 * 0.5 = 2.5.
    const auto y = fftconvolve({1.0, 2.0, 3.0}, {0.0, 1.0, 0.5});
    const std::vector<double> expect{0.0, 1.0, 2.5, 4.0, 1.5};
    ASSERT_EQ(y.size(), expect.size());
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], expect[i], 1e-14);
    struct Case {
        std::size_t n, fast;
    };
    // The expected sizes have no prime factor above 7: 12 = 4 * 3, 98 = 2 * 49 and 1029 = 3 * 343.
    // Each is the first such number not below n, and 0 stays 0.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{11, 12}, Case{97, 98}, Case{1025, 1029}})
        EXPECT_EQ(next_fast_len(c.n), c.fast) << c.n;
}

TEST(Biquad, PeakAndNotchRefuseFrequenciesAboveNyquist) {
    EXPECT_THROW(iirpeak(30000.0, 3.0, 44100.0), ValueError);
    EXPECT_THROW(iirnotch(-1.0, 3.0, 44100.0), ValueError);
}

}  // namespace
}  // namespace velmora::dsp
