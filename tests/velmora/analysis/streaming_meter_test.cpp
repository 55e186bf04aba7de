// The streaming meter: block-split invariance, agreement with the full-buffer loudness,
// the true peak against the full-buffer analysis and libebur128, envelope buckets, edge
// inputs, and the measurements record's object form.
#include "velmora/analysis/streaming_meter.hpp"

#include "velmora/analysis/loudness.hpp"
#include "velmora/analysis/signals.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/dsp/levels.hpp"

#include <gtest/gtest.h>

#ifdef HAVE_EBUR128
#include <ebur128.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using meter_test::Kind;
using meter_test::make_signal;
using velmora::AudioBuffer;
using velmora::FloatBuffer;
using velmora::Json;
using velmora::StreamingMeasurements;
using velmora::StreamingMeter;

// Negated, this is the integrated loudness expected when nothing can be measured: silence, input
// shorter than one window, or no frames at all.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Copies `count` frames out of the interleaved samples, so both offsets are scaled by the channel
// count: start 2 and count 3 in stereo take samples 4 to 9. The caller must keep start + count
// within x.frames(), as nothing here clamps it.
template <typename T>
velmora::Frames<T> slice(const velmora::Frames<T>& x, std::size_t start, std::size_t count) {
    std::vector<T> s(x.data() + start * x.channels(), x.data() + (start + count) * x.channels());
    return velmora::Frames<T>(count, x.channels(), std::move(s));
}

// Streams x through the meter in blocks and finalizes it, so each call needs a fresh meter.
// `block` must be above zero or the loop would not advance. A buffer with no frames makes no
// update call at all, which is why the tests of empty blocks call update directly.
template <typename T>
StreamingMeasurements feed(StreamingMeter& meter, const velmora::Frames<T>& x, std::size_t block) {
    for (std::size_t start = 0; start < x.frames(); start += block) {
        // The last block is cut to what remains: 110,250 frames in blocks of 65,536 give a second
        // block of 44,714.
        meter.update(slice(x, start, std::min(block, x.frames() - start)));
    }
    return meter.finalize();
}

/// The true peak computed the slow way: the channel zero-stuffed by `factor`, padded with
/// zeros, convolved with the 49-tap Hann-windowed sinc (cut off at the original Nyquist
/// frequency, centre tap 1) and aligned so that the phase on each sample returns the sample.
double textbook_true_peak(const AudioBuffer& x, std::size_t factor) {
    // Signed types, because positions before the first sample come out negative in the convolution
    // below.
    constexpr std::ptrdiff_t kTaps = 49, kCentre = 24;
    std::vector<double> h(kTaps);
    for (std::ptrdiff_t j = 0; j < kTaps; ++j) {
        const double m = static_cast<double>(j - kCentre) * std::numbers::pi / static_cast<double>(factor);
        // The window is 0 at taps 0 and 48 and 1 at tap 24, so the centre tap stays exactly 1.
        const double hann = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / (kTaps - 1)));
        // The centre is set by hand because sin(m) / m is 0 / 0 there. Taps a multiple of `factor`
        // away from it have m at a multiple of pi and vanish up to rounding, so an output that
        // falls on a sample returns that sample. With factor 1 this holds for every other tap, and
        // the result is the plain sample peak.
        h[static_cast<std::size_t>(j)] = (j == kCentre ? 1.0 : std::sin(m) / m) * hann;
    }
    const auto L = static_cast<std::ptrdiff_t>(factor);
    const auto n = static_cast<std::ptrdiff_t>(x.frames());
    double peak = 0.0;
    for (std::size_t c = 0; c < x.channels(); ++c) {
        // Each frame yields L outputs, including the L - 1 that follow the last frame. With one
        // frame and L = 4, outputs 0 to 3 see the sample through taps 24 to 27.
        for (std::ptrdiff_t o = 0; o < n * L; ++o) {
            double v = 0.0;
            for (std::ptrdiff_t j = 0; j < kTaps; ++j) {
                const std::ptrdiff_t u = o + kCentre - j;  // position in the zero-stuffed signal
                // Stuffed zeros add nothing and are skipped, and positions outside the signal
                // count as silence. The sign is tested first because a negative multiple of L also
                // leaves remainder 0 and would index before the buffer.
                if (u >= 0 && u % L == 0 && u / L < n)
                    v += h[static_cast<std::size_t>(j)] * x(static_cast<std::size_t>(u / L), c);
            }
            peak = std::max(peak, std::fabs(v));
        }
    }
    return peak;
}

// The 2.5 s signal passes from the loud section into the medium one at 2 s, so a block-dependent
// error has a level change to show up in. Passing the total turns the envelope on. Most figures
// must match bit for bit; rms and the crest factor may differ by rounding.
TEST(StreamingMeter, AnyBlockSplitGivesTheSameMeasurements) {
    const double rate = 44100.0;
    const AudioBuffer x = make_signal(Kind::Stepped, rate, 2, 2.5);
    const auto total = static_cast<std::int64_t>(x.frames());
    StreamingMeter whole_meter(rate, 4096, total);
    const StreamingMeasurements whole = feed(whole_meter, x, x.frames());
    // A loudness of minus infinity would equal itself in every run below and prove nothing, so the
    // reference has to be finite first.
    ASSERT_TRUE(std::isfinite(whole.integrated_lufs));
    ASSERT_EQ(whole.envelope.size(), whole_meter.envelope_buckets());
    for (std::size_t block : {1U, 7U, 65536U}) {
        StreamingMeter meter(rate, 4096, total);
        const StreamingMeasurements m = feed(meter, x, block);
        EXPECT_EQ(m.integrated_lufs, whole.integrated_lufs) << block;
        EXPECT_EQ(m.true_peak, whole.true_peak) << block;
        EXPECT_EQ(m.peak, whole.peak) << block;
        EXPECT_NEAR(m.rms, whole.rms, 1e-12 * whole.rms) << block;
        EXPECT_NEAR(m.crest_db, whole.crest_db, 1e-9) << block;
        EXPECT_EQ(m.short_term, whole.short_term) << block;
        EXPECT_EQ(m.envelope, whole.envelope) << block;
    }
}

// The equality is exact, so the streaming and full-buffer routes have to agree to the last bit on
// float input. At 192,000 frames the signal spans three blocks, and five channels bring in the two
// that carry extra weight.
TEST(StreamingMeter, LoudnessEqualsTheFullBufferRoute) {
    for (std::size_t channels : {1U, 2U, 5U}) {
        const double rate = 48000.0;
        const FloatBuffer x = make_signal(Kind::Noise, rate, channels, 4.0).as<float>();
        StreamingMeter meter(rate);
        const auto m = feed(meter, x, 65536);
        EXPECT_EQ(m.integrated_lufs, velmora::loudness::measure_loudness(x, rate).integrated_lufs) << channels;
    }
}

// Without its series the meter gates on a fixed histogram: the other figures are the same,
// the loudness within 0.01 LU, and nothing per 100 ms is kept.
TEST(StreamingMeter, DroppingTheSeriesKeepsTheFigures) {
    // Twenty seconds run through the 8 s loud, medium, quiet and silent cycle two and a half
    // times, so the gate has windows both to keep and to reject. That is where a histogram could
    // drift from the exact series.
    const double rate = 44100.0;
    const AudioBuffer x = make_signal(Kind::Stepped, rate, 2, 20.0);
    StreamingMeter keep(rate);
    StreamingMeter drop(rate, StreamingMeter::DEFAULT_BLOCK_FRAMES, std::nullopt, StreamingMeter::Series::Drop);
    const auto kept = feed(keep, x, 65536);
    const auto dropped = feed(drop, x, 65536);
    // Makes sure the kept run really has a series, so that the empty one below is due to
    // Series::Drop and not to the signal.
    ASSERT_FALSE(kept.short_term.empty());
    EXPECT_TRUE(dropped.short_term.empty());
    EXPECT_TRUE(dropped.level_change_suggestions.empty());
    EXPECT_NEAR(dropped.integrated_lufs, kept.integrated_lufs, 0.01);
    // Both meters receive identical blocks, so the figures that do not depend on the series can be
    // compared exactly, rms included.
    EXPECT_EQ(dropped.true_peak, kept.true_peak);
    EXPECT_EQ(dropped.peak, kept.peak);
    EXPECT_EQ(dropped.rms, kept.rms);
    EXPECT_EQ(dropped.crest_db, kept.crest_db);
}

// One second is 44,100 frames, giving (44,100 - 17,640) / 4,410 + 1 = 7 windows. Blocks of 1,000
// do not divide the 4,410-frame step, so windows have to close in the middle of a block.
TEST(StreamingMeter, SeriesHoldsEveryWindowAtItsEndTime) {
    const double rate = 44100.0;
    StreamingMeter meter(rate);
    const auto m = feed(meter, make_signal(Kind::Sine, rate, 1, 1.0), 1000);
    // Windows of 17,640 frames every 4,410 frames: ending at 0.4, 0.5, ..., 1.0 s.
    ASSERT_EQ(m.short_term.size(), 7U);
    for (std::size_t k = 0; k < m.short_term.size(); ++k) {
        EXPECT_DOUBLE_EQ(m.short_term[k].first, (17640.0 + 4410.0 * static_cast<double>(k)) / rate);
    }
}

// Split anywhere, the stream reads the peak of the slow reference: 4x below 96 kHz, 2x
// below 192 kHz, the samples themselves from 192 kHz up.
TEST(StreamingMeter, TruePeakReadsLikeTheTextbookInterpolation) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (const auto& [rate, factor] : {std::pair{44100.0, 4U}, {96000.0, 2U}, {192000.0, 1U}}) {
        // The reference filter reaches 24 / factor frames to each side: 6 at 4x and 12 at 2x. The
        // short lengths therefore never fill it, and the peak depends on the silence assumed
        // before and after the signal. The block sizes below split the input both inside that
        // reach and well beyond it.
        for (std::size_t frames : {1U, 2U, 3U, 9U, 20U, 21U, 257U, 5000U}) {
            AudioBuffer x(frames, 2);
            for (auto& s : x.samples()) s = u(rng);
            const double expected = textbook_true_peak(x, factor);
            for (std::size_t block : {1U, 3U, 19U, 1000U, 65536U}) {
                StreamingMeter meter(rate);
                const auto m = feed(meter, x, block);
                EXPECT_NEAR(m.true_peak, expected, 1e-12 * expected)
                    << rate << " Hz, " << frames << " frames, blocks of " << block;
            }
        }
    }
}

TEST(StreamingMeter, TruePeakSeesAboveTheSamples) {
    // A quarter-rate sine sampled at +-45 degrees: samples at 0.707, the curve reaches 1 (the
    // interpolator's ripple at a quarter of the rate reads about 0.1 dB over).
    AudioBuffer x(4000, 1);
    for (std::size_t f = 0; f < x.frames(); ++f) {
        // The phases run 45, 135, 225 and 315 degrees, so each sample has magnitude sqrt(0.5) and
        // none lands on the crest. The 0.02 tolerance below leaves room for the ripple, as 0.1 dB
        // over full scale is about 1.012.
        x(f, 0) = std::sin(std::numbers::pi / 2.0 * static_cast<double>(f) + std::numbers::pi / 4.0);
    }
    StreamingMeter meter(48000.0);
    meter.update(x);
    const auto m = meter.finalize();
    EXPECT_NEAR(m.peak, std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(m.true_peak, 1.0, 0.02);
}

#ifdef HAVE_EBUR128
// Signals whose peaks fall between samples, against libebur128's true-peak meter.
TEST(StreamingMeter, TruePeakAgreesWithLibebur128) {
    // Shared by reference between the clipped_pink calls, so each noise case depends on the ones
    // built before it. The braced list of cases is evaluated in order, which keeps the signals
    // repeatable; reordering or adding noise cases changes the later ones.
    std::mt19937 rng(11);

    const auto sine = [](double rate, double hz, double phase, double amp) {
        AudioBuffer x(static_cast<std::size_t>(rate), 2);
        for (std::size_t f = 0; f < x.frames(); ++f)
            x(f, 0) = x(f, 1) = amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f) / rate + phase);
        return x;
    };
    // Pink noise under kicks, driven into clipping as a loud source is.
    const auto clipped_pink = [&](double rate) {
        std::normal_distribution<double> white(0.0, 1.0);
        AudioBuffer x(static_cast<std::size_t>(rate), 2);
        for (std::size_t c = 0; c < 2; ++c) {
            // The filter state restarts for each channel while the generator runs on, so left and
            // right carry different noise under the same kicks.
            double b0 = 0, b1 = 0, b2 = 0;
            for (std::size_t f = 0; f < x.frames(); ++f) {
                const double w = white(rng);
                b0 = 0.99765 * b0 + w * 0.0990460;
                b1 = 0.96300 * b1 + w * 0.2965164;
                b2 = 0.57000 * b2 + w * 1.0526913;
                // Time since the last kick, which restarts every 0.5 s. The decay has fallen to
                // exp(-10) by then, so the restart makes no audible step.
                const double beat = std::fmod(static_cast<double>(f) / rate, 0.5);
                const double kick = 0.6 * std::exp(-beat * 20.0) * std::sin(2.0 * std::numbers::pi * 60.0 * beat);
                // Clipping flattens the tops at 0.9, and the interpolated curve can swing above
                // that between samples, which is what a true-peak meter has to catch.
                x(f, c) = std::clamp(1.5 * ((b0 + b1 + b2 + w * 0.1848) * 0.05 + kick), -0.9, 0.9);
            }
        }
        return x;
    };
    // The readings differ only at the stream's very end: libebur128 leaves the last frames in
    // its filter, while this meter reads them with silence after, where a sine cut off
    // mid-cycle rings a little over its level.
    const struct {
        const char* name;
        double rate;
        AudioBuffer x;
        double tolerance_db;
    } cases[] = {
        {"quarter-rate sine at 45 degrees", 44100.0, sine(44100.0, 11025.0, std::numbers::pi / 4.0, 0.5), 0.05},
        {"sine at 0.45 of the rate", 44100.0, sine(44100.0, 0.45 * 44100.0, 0.3, 0.7), 0.05},
        {"sine at 0.3 of the rate, 48 kHz", 48000.0, sine(48000.0, 0.3 * 48000.0, 1.1, 0.9), 0.05},
        {"clipped pink noise with kicks", 44100.0, clipped_pink(44100.0), 0.05},
        {"clipped pink noise with kicks, 48 kHz", 48000.0, clipped_pink(48000.0), 0.05},
        {"clipped pink noise with kicks, 96 kHz", 96000.0, clipped_pink(96000.0), 0.05},
        {"sine at 0.4 of the rate, 96 kHz", 96000.0, sine(96000.0, 0.4 * 96000.0, 0.7, 0.8), 0.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // libebur128 needs the mode at creation and the frames added before a peak is read. Its
        // state is released before the assertion, so a failed comparison does not leak it.
        ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(c.rate), EBUR128_MODE_TRUE_PEAK);
        ebur128_add_frames_double(st, c.x.data(), c.x.frames());
        double left = 0.0, right = 0.0;
        ebur128_true_peak(st, 0, &left);
        ebur128_true_peak(st, 1, &right);
        ebur128_destroy(&st);
        StreamingMeter meter(c.rate);
        const auto m = feed(meter, c.x, 4096);
        // libebur128 gives one linear peak per channel and the meter one for the whole stream, so
        // the larger channel is compared. In dB the tolerance is relative to level: 0.05 dB is
        // about 0.6 %.
        EXPECT_NEAR(20.0 * std::log10(m.true_peak), 20.0 * std::log10(std::max(left, right)), c.tolerance_db);
    }
}
#endif

// Three ways to have no loudness: digital silence, less than one window, and no frames. In each
// the figures must stay defined, so silence gives a crest factor of 0 and not the result of 0 / 0.
TEST(StreamingMeter, SilenceShortAndEmptyInputs) {
    const double rate = 44100.0;
    {
        StreamingMeter meter(rate);
        const auto m = feed(meter, AudioBuffer(static_cast<std::size_t>(rate), 2), 4096);
        EXPECT_EQ(m.integrated_lufs, -kInf);
        ASSERT_FALSE(m.short_term.empty());
        // Silent windows still enter the series, with a finite floor level, although the
        // integrated loudness is minus infinity.
        for (const auto& [t, l] : m.short_term) EXPECT_NEAR(l, -200.691, 1e-9) << t;
        EXPECT_EQ(m.rms, 0.0);
        EXPECT_EQ(m.crest_db, 0.0);
        EXPECT_EQ(m.true_peak, 0.0);
    }
    {
        StreamingMeter meter(rate);
        // 0.39 s is about 17,199 frames, short of the 17,640 a window needs. No window completes,
        // yet the rms is still measured from the samples.
        const auto m = feed(meter, make_signal(Kind::Sine, rate, 2, 0.39), 4096);
        EXPECT_EQ(m.integrated_lufs, -kInf);
        EXPECT_TRUE(m.short_term.empty());
        EXPECT_GT(m.rms, 0.0);
    }
    {
        StreamingMeter meter(rate, 65536, 1000);
        // A thousand frames were announced but none arrive. The buckets exist, yet none is
        // touched, so the envelope comes out empty.
        meter.update(AudioBuffer(0, 2));
        const auto m = meter.finalize();
        EXPECT_EQ(m.integrated_lufs, -kInf);
        EXPECT_EQ(m.true_peak, 0.0);
        EXPECT_EQ(m.rms, 0.0);
        EXPECT_EQ(m.peak, 0.0);
        EXPECT_EQ(m.crest_db, 0.0);
        EXPECT_TRUE(m.short_term.empty());
        EXPECT_TRUE(m.envelope.empty());
        EXPECT_TRUE(m.level_change_suggestions.empty());
    }
}

// Puts the same noise alone on channel index 3 or 4 of five and compares it with mono. A weight of
// 1.41 on the power raises the level by 10 * log10(1.41), about 1.49 dB, in a single window and in
// the integrated figure alike.
TEST(StreamingMeter, FourthAndFifthChannelsWeigh141) {
    const double rate = 48000.0;
    const AudioBuffer mono = make_signal(Kind::Noise, rate, 1, 2.0);
    for (std::size_t position : {3U, 4U}) {
        AudioBuffer five(mono.frames(), 5);
        for (std::size_t f = 0; f < mono.frames(); ++f) five(f, position) = mono(f, 0);
        StreamingMeter a(rate);
        StreamingMeter b(rate);
        a.update(mono);
        b.update(five);
        const auto ma = a.finalize();
        const auto mb = b.finalize();
        ASSERT_EQ(ma.short_term.size(), mb.short_term.size());
        EXPECT_NEAR(mb.short_term[0].second - ma.short_term[0].second, 10.0 * std::log10(1.41), 1e-9);
        EXPECT_NEAR(mb.integrated_lufs - ma.integrated_lufs, 10.0 * std::log10(1.41), 1e-9);
    }
}

TEST(StreamingMeter, RefusesBadArgumentsAndBlocks) {
    struct Case {
        const char* name;
        // Wrapped in a callable so that construction errors, such as a zero rate, are thrown
        // inside the try block below and not while the table is built.
        std::function<void()> run;
        const char* message;
    };
    const Case cases[] = {
        {"rate", [] { StreamingMeter(0.0); }, "sample_rate must be positive"},
        {"block_frames", [] { StreamingMeter(44100.0, 0); }, "block_frames must be positive"},
        {"rate_too_low", [] { StreamingMeter(3000.0); }, "loudness measurement needs a sample rate above 3364 Hz"},
        {"no_channels", [] { StreamingMeter(44100.0).update(AudioBuffer(4, 0)); },
         "audio block must have at least one channel"},
        {"six_channels", [] { StreamingMeter(44100.0).update(AudioBuffer(4, 6)); },
         "StreamingMeter supports at most 5 channels"},
        {"channels_changed",
         [] {
             StreamingMeter m(44100.0);
             m.update(AudioBuffer(0, 2));  // an empty block fixes the count too
             m.update(AudioBuffer(4, 1));
         },
         "audio block channel count changed"},
    };
    for (const Case& c : cases) {
        try {
            c.run();
            // Records the failure without stopping, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const velmora::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

// The expected counts fit one bucket per block, rounded up, plus one, with 2,048 as the ceiling.
// Ten minutes at 44.1 kHz make 404 blocks and so 405 buckets of 26,460,000 / 405, rounded up to
// 65,334 frames. An hour would need more than 2,048 and is held there with longer buckets.
TEST(StreamingMeterEnvelope, BucketCountsFollowTheTotal) {
    struct Case {
        std::int64_t total;
        std::size_t buckets;
        std::int64_t per_bucket;
    };
    for (const Case& c : {Case{26'460'000, 405, 65'334}, Case{158'760'000, 2048, 77'520}, Case{10, 2, 5}}) {
        StreamingMeter meter(44100.0, 65536, c.total);
        EXPECT_EQ(meter.envelope_buckets(), c.buckets) << c.total;
        EXPECT_EQ(meter.frames_per_bucket(), c.per_bucket) << c.total;
    }
    // A total of zero and no total at all both leave the envelope off.
    EXPECT_EQ(StreamingMeter(44100.0, 65536, 0).envelope_buckets(), 0U);
    EXPECT_EQ(StreamingMeter(44100.0).envelope_buckets(), 0U);
}

TEST(StreamingMeterEnvelope, MinMaxAcrossChannelsAndOverflowIntoLastBucket) {
    // 10 announced frames in blocks of 4: 4 buckets of 3 frames; 14 frames arrive.
    const double rate = 8000.0;
    StreamingMeter meter(rate, 4, 10);
    ASSERT_EQ(meter.envelope_buckets(), 4U);
    AudioBuffer x(14, 2);
    // The rising channel supplies each maximum and the falling one each minimum, so a bucket is
    // right only if both channels are read. Bucket 1 holds frames 3 to 5: minimum -0.5 * 5 = -2.5,
    // maximum 5.
    for (std::size_t f = 0; f < 14; ++f) {
        x(f, 0) = static_cast<double>(f);
        x(f, 1) = -0.5 * static_cast<double>(f);
    }
    // Blocks of 5 cross the 3-frame bucket borders and differ from the announced block size of 4.
    // Frames 12 and 13 lie past the fourth bucket and widen it to -6.5 and 13.
    const auto m = feed(meter, x, 5);
    const std::vector<std::array<double, 3>> expected = {
        {0.0, -1.0, 2.0}, {3 / rate, -2.5, 5.0}, {6 / rate, -4.0, 8.0}, {9 / rate, -6.5, 13.0}};
    ASSERT_EQ(m.envelope.size(), expected.size());
    for (std::size_t b = 0; b < expected.size(); ++b) {
        EXPECT_DOUBLE_EQ(m.envelope[b][0], expected[b][0]) << b;
        EXPECT_EQ(m.envelope[b][1], expected[b][1]) << b;
        EXPECT_EQ(m.envelope[b][2], expected[b][2]) << b;
    }
}

TEST(StreamingMeterEnvelope, UntouchedBucketsAreLeftOut) {
    // 26 buckets of 4 frames; 5 frames touch the first two.
    StreamingMeter meter(8000.0, 4, 100);
    ASSERT_EQ(meter.envelope_buckets(), 26U);
    // A constant 0.25 shows that a bucket's minimum comes from its samples; one that started at 0
    // would stay at 0.
    meter.update(AudioBuffer(5, 1, 0.25));
    const auto m = meter.finalize();
    ASSERT_EQ(m.envelope.size(), 2U);
    EXPECT_EQ(m.envelope[0], (std::array<double, 3>{0.0, 0.25, 0.25}));
    EXPECT_EQ(m.envelope[1], (std::array<double, 3>{4 / 8000.0, 0.25, 0.25}));
}

// --- object form ---------------------------------------------------------------------------

StreamingMeasurements sample_measurements() {
    StreamingMeasurements m;
    m.integrated_lufs = -14.25;
    m.true_peak = 0.98;
    m.rms = 0.2;
    m.peak = 0.95;
    m.crest_db = 13.5;
    m.short_term = {{0.4, -15.0}, {0.5, -14.5}};
    m.envelope = {{0.0, -0.5, 0.5}, {1.5, -0.25, 0.75}};
    m.source_path = "/music/mix.wav";
    m.start_frame = 44100;
    m.total_frames = 441000;
    m.sample_rate = 44100;
    return m;
}

// Key order is part of the format, so the keys are compared as a sequence. The default-constructed
// record is converted too, which covers the optional fields while they are unset.
TEST(StreamingMeasurementsDict, RoundTripsInFieldOrder) {
    const StreamingMeasurements m = sample_measurements();
    const Json d = m.to_dict();
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"integrated_lufs", "true_peak", "rms", "peak", "crest_db", "short_term",
                                              "envelope", "level_change_suggestions", "source_path", "start_frame",
                                              "total_frames", "sample_rate"}));
    EXPECT_EQ(StreamingMeasurements::from_dict(d), m);
    EXPECT_EQ(StreamingMeasurements::from_dict(StreamingMeasurements{}.to_dict()), StreamingMeasurements{});
}

// JSON has no infinity, so the loudness of silence is written as null. The search strings have no
// spaces and span neighbouring keys, so they also pin the compact layout and the field order.
TEST(StreamingMeasurementsDict, SilenceGoesOutAsNull) {
    StreamingMeter meter(44100.0);
    meter.update(AudioBuffer(44100, 1));
    const std::string wire = meter.finalize().to_dict().dump();
    EXPECT_NE(wire.find(R"("integrated_lufs":null)"), std::string::npos) << wire;
    EXPECT_NE(wire.find(R"("source_path":null,"start_frame":0,"total_frames":null,"sample_rate":null)"),
              std::string::npos)
        << wire;
}

// Numeric text is parsed, a fractional frame index is cut from 12.9 to 12, a null total becomes an
// unset optional and a missing envelope becomes an empty one. Levels are stricter: a missing peak
// is refused in the next test.
TEST(StreamingMeasurementsDict, ReadsLooselyAndIgnoresExtraKeys) {
    Json d = sample_measurements().to_dict();
    d["rms"] = "0.5";
    d["start_frame"] = 12.9;
    d["total_frames"] = nullptr;
    d["duration_seconds"] = 10.0;
    d["processing_path"] = "streaming";
    d.erase("envelope");
    const auto m = StreamingMeasurements::from_dict(d);
    EXPECT_EQ(m.rms, 0.5);
    EXPECT_EQ(m.start_frame, 12);
    EXPECT_FALSE(m.total_frames.has_value());
    EXPECT_TRUE(m.envelope.empty());
}

TEST(StreamingMeasurementsDict, RefusesMalformedFields) {
    struct Case {
        const char* name;
        const char* key;
        Json value;  // null-discarded sentinel: erase the key
        // A separate flag is needed because null is itself a tested value, and a missing key and a
        // null one give different messages.
        bool erase;
        std::string message;
    };
    const Case cases[] = {
        {"missing_level", "peak", nullptr, true, "'peak'"},
        {"null_level", "integrated_lufs", nullptr, false, "integrated_lufs must be a number, got null"},
        {"text_level", "crest_db", "loud", false, "crest_db must be a number, got 'loud'"},
        {"null_start", "start_frame", nullptr, false, "start_frame must be a whole number, got null"},
        {"nan_start", "start_frame", std::nan(""), false, "start_frame must be a finite number, got nan"},
        {"short_item", "short_term", Json::array({Json::array({0.4})}), false, "short_term items must hold 2 numbers"},
        {"envelope_text", "envelope", Json::array({Json::array({0, "x", 1})}), false,
         "envelope must be a number, got 'x'"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh valid record, so the one altered field is the only
        // possible cause of the refusal.
        Json d = sample_measurements().to_dict();
        if (c.erase) {
            d.erase(c.key);
        } else {
            d[c.key] = c.value;
        }
        try {
            StreamingMeasurements::from_dict(d);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const velmora::Failure& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
}

}  // namespace

namespace {

// The louder half is scaled by 10^(4/20), about 1.585, from frame 480,000 on. The adjustment must
// be negative, since evening the step out means turning the second half down. This is also the
// round trip with a non-empty suggestion list, which sample_measurements leaves empty.
TEST(StreamingMeter, SuggestsALevelChangeAtAStepAndKeepsItThroughItsObjectForm) {
    // Two minutes of noise, 4 dB louder from 60 s on: one suggestion to even the step out.
    const double rate = 8000.0;
    const std::size_t frames = static_cast<std::size_t>(120 * rate);
    AudioBuffer x(frames, 1);
    std::mt19937 rng(17);
    std::normal_distribution<double> noise(0.0, 0.05);
    for (std::size_t i = 0; i < frames; ++i)
        x(i, 0) = noise(rng) * (i >= frames / 2 ? std::pow(10.0, 4.0 / 20.0) : 1.0);
    StreamingMeter meter(rate, 65536, static_cast<std::int64_t>(frames));
    const StreamingMeasurements m = feed(meter, x, 65536);
    ASSERT_EQ(m.level_change_suggestions.size(), 1u);
    const auto& s = m.level_change_suggestions[0];
    EXPECT_NEAR(s.time_seconds, 60.0, 3.0);
    ASSERT_TRUE(s.recommended_adjustment_db.has_value());
    EXPECT_LT(*s.recommended_adjustment_db, 0.0);
    EXPECT_EQ(StreamingMeasurements::from_dict(m.to_dict()), m);
}

}  // namespace
