// True-peak limiter: ceilings held on hot signals, untouched quiet audio, pass accounting,
// chunked against whole-buffer passes, and the streaming form's frame accounting.

#include "velmora/processors/limiter.hpp"

#include "scaled_limiter.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/dsp/levels.hpp"
#include "velmora/dsp/resample.hpp"
#include "velmora/processors/stateful_limiter.hpp"
#include "velmora/processors/true_peak_detection.hpp"

#include <gtest/gtest.h>

#ifdef HAVE_EBUR128
#include <ebur128.h>
#endif

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <string>

using velmora::AudioBuffer;
using velmora::FloatBuffer;
using velmora::processors::limit_true_peak;
using velmora::processors::StatefulTruePeakLimiter;
using velmora::processors::TruePeakLimitOptions;

namespace {

// Independent measure: every channel interpolated 4x over the whole buffer at once.
template <typename T>
double true_peak(const velmora::Frames<T>& a) {
    double peak = 0.0;
    for (std::size_t c = 0; c < a.channels(); ++c) {
        std::vector<double> col(a.frames());
        for (std::size_t f = 0; f < a.frames(); ++f) col[f] = static_cast<double>(a(f, c));
        for (double v : velmora::dsp::resample_poly(col, 4, 1)) peak = std::max(peak, std::abs(v));
    }
    return peak;
}

AudioBuffer make(std::size_t frames, std::size_t channels, const std::function<double(std::size_t, std::size_t)>& f) {
    AudioBuffer a(frames, channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c) a(i, c) = f(i, c);
    return a;
}

AudioBuffer noise(std::size_t frames, std::size_t channels, double peak, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    return make(frames, channels, [&](std::size_t, std::size_t) { return peak * u(rng); });
}

struct HotCase {
    const char* name;
    AudioBuffer audio;
    double ceiling;
};

std::vector<HotCase> hot_cases() {
    const double pi = std::numbers::pi;
    std::vector<HotCase> cases;
    cases.push_back({"noise +6 dB", noise(44100, 2, 2.0, 1), std::pow(10.0, -1.0 / 20.0)});
    cases.push_back({"square 1 kHz",
                     make(44100, 2, [](std::size_t i, std::size_t c) { return ((i + 7 * c) / 22) % 2 ? 1.5 : -1.5; }),
                     std::pow(10.0, -0.5 / 20.0)});
    // fs/4 at 45 degrees: every sample is 0.99, the peaks between them 0.99 x sqrt(2).
    cases.push_back({"fs/4 sine at 45 degrees",
                     make(44100, 1,
                          [&](std::size_t i, std::size_t) {
                              return 0.99 * std::sqrt(2.0) * std::sin(pi * static_cast<double>(i) / 2.0 + pi / 4.0);
                          }),
                     std::pow(10.0, -1.0 / 20.0)});
    cases.push_back({"one hot burst in quiet audio",
                     make(44100, 2,
                          [&](std::size_t i, std::size_t c) {
                              const double base = 0.2 * std::sin(2 * pi * 440.0 * static_cast<double>(i) / 44100.0 + c);
                              return (i > 20000 && i < 20050) ? 4.0 * base + (c ? -1.2 : 1.2) : base;
                          }),
                     std::pow(10.0, -1.0 / 20.0)});
    cases.push_back(
        {"hot to the last frame", make(3000, 1, [](std::size_t i, std::size_t) { return i % 2 ? 1.8 : -1.8; }), 0.5});
    cases.push_back({"shorter than the lookahead",
                     make(50, 2, [](std::size_t i, std::size_t) { return i == 25 ? 3.0 : 0.1; }), 0.5});
    return cases;
}

TEST(LimitTruePeak, HotSignalsEndAtOrBelowTheCeilingOnceAPassMakesNoReduction) {
    for (const HotCase& hc : hot_cases()) {
        SCOPED_TRACE(hc.name);
        TruePeakLimitOptions many;
        many.max_passes = 60;
        const auto r = limit_true_peak(hc.audio, hc.ceiling, 44100.0, many);
        // Convergence: a further pass finds nothing to reduce.
        TruePeakLimitOptions one;
        one.max_passes = 1;
        ASSERT_EQ(limit_true_peak(r.audio, hc.ceiling, 44100.0, one).reduction_db, 0.0);
        EXPECT_LE(true_peak(r.audio), hc.ceiling * (1 + 1e-6));
        EXPECT_GE(r.reduction_db, 20 * std::log10(true_peak(hc.audio) / hc.ceiling) - 1e-9);
        EXPECT_EQ(r.audio.frames(), hc.audio.frames());
        EXPECT_EQ(r.audio.channels(), hc.audio.channels());
    }
}

#ifdef HAVE_EBUR128
// With the accurate detection, libebur128's true-peak meter reads the limited audio at or
// below the ceiling, also where the peaks lie between the standard interpolator's points or
// near the Nyquist frequency; and the standard meter still does.
TEST(LimitTruePeak, AccurateDetectionHoldsTheCeilingOnAnIndependentMeter) {
    const double pi = std::numbers::pi;
    std::mt19937 rng(21);
    std::normal_distribution<double> gauss(0.0, 0.8);
    // White noise through a first difference, as sibilants sound: loudest near the Nyquist frequency.
    auto hiss = [](std::size_t frames, std::mt19937& g) {
        std::normal_distribution<double> white(0.0, 0.6);
        double prev[2] = {0.0, 0.0};
        return make(frames, 2, [&](std::size_t, std::size_t c) {
            const double w = white(g);
            const double v = w - 0.9 * prev[c];
            prev[c] = w;
            return v;
        });
    };
    auto sine = [&](double cycles, double amp) {
        return make(88200, 2, [=](std::size_t i, std::size_t c) {
            return amp * std::sin(2 * pi * cycles * static_cast<double>(i) + 0.3 * static_cast<double>(c) + 0.1);
        });
    };
    const struct {
        const char* name;
        AudioBuffer audio;
        double rate;
        double ceiling_db;
    } cases[] = {
        {"clipped full-band noise",
         make(88200, 2, [&](std::size_t, std::size_t) { return std::clamp(2.0 * gauss(rng), -1.0, 1.0); }), 44100.0,
         -0.5},
        {"sine at 0.45 of the rate", sine(0.45, 1.2), 44100.0, -0.5},
        {"sine at 0.3 of the rate", sine(0.3, 1.2), 44100.0, -1.0},
        {"sine at 0.2 of the rate", sine(0.2, 1.5), 44100.0, -0.1},
        {"clipped noise at 48 kHz",
         make(96000, 2, [&](std::size_t, std::size_t) { return std::clamp(2.0 * gauss(rng), -1.0, 1.0); }), 48000.0,
         -1.0},
        {"hiss rising toward the Nyquist frequency", hiss(88200, rng), 44100.0, -1.0},
    };
    TruePeakLimitOptions accurate;
    accurate.accurate_detection = true;
    const auto meter_of = [](const AudioBuffer& a, double rate) {
        ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(rate), EBUR128_MODE_TRUE_PEAK);
        ebur128_add_frames_double(st, a.data(), a.frames());
        double meter = 0.0;
        for (unsigned ch = 0; ch < 2; ++ch) {
            double p = 0.0;
            ebur128_true_peak(st, ch, &p);
            meter = std::max(meter, p);
        }
        ebur128_destroy(&st);
        return meter;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double ceiling = std::pow(10.0, c.ceiling_db / 20.0);
        const auto r = limit_true_peak(c.audio, ceiling, c.rate, accurate);
        const double meter = meter_of(r.audio, c.rate);
        EXPECT_LE(meter, ceiling);
        // Limited to it, not far under (white noise clipped this hard is full up to the
        // Nyquist frequency, where meters differ most; music sits far closer).
        EXPECT_GT(meter, ceiling * std::pow(10.0, -2.0 / 20.0));
        EXPECT_LE(true_peak(r.audio), ceiling);

        // The streaming form with the same detection, block by block.
        StatefulTruePeakLimiter stateful(ceiling, c.rate, 50.0, 4, true);
        std::vector<double> joined;
        for (std::size_t s = 0; s < c.audio.frames(); s += 4000) {
            const std::size_t len = std::min<std::size_t>(4000, c.audio.frames() - s);
            AudioBuffer block(len, 2);
            std::copy_n(c.audio.data() + 2 * s, 2 * len, block.data());
            const AudioBuffer out = stateful.process(block);
            joined.insert(joined.end(), out.samples().begin(), out.samples().end());
        }
        const AudioBuffer tail = stateful.flush();
        joined.insert(joined.end(), tail.samples().begin(), tail.samples().end());
        const AudioBuffer whole(c.audio.frames(), 2, std::move(joined));
        EXPECT_LE(meter_of(whole, c.rate), ceiling);
        EXPECT_LE(true_peak(whole), ceiling);
    }
}
#endif

TEST(LimitTruePeak, ReductionIsTheSumOfThePassesAndStopsAtMaxPasses) {
    for (const HotCase& hc : hot_cases()) {
        SCOPED_TRACE(hc.name);
        TruePeakLimitOptions one;
        one.max_passes = 1;
        AudioBuffer chained = hc.audio;
        double sum = 0.0;
        for (int pass = 0; pass < 4; ++pass) {
            const auto r = limit_true_peak(chained, hc.ceiling, 44100.0, one);
            chained = r.audio;
            sum += r.reduction_db;
            if (r.reduction_db == 0.0) break;
        }
        const auto four = limit_true_peak(hc.audio, hc.ceiling);
        EXPECT_EQ(four.audio.samples(), chained.samples());
        EXPECT_DOUBLE_EQ(four.reduction_db, sum);
        EXPECT_GT(four.reduction_db, 0.0);
        // Each pass leaves about a tenth of the previous overshoot; after the default four
        // what may remain above the ceiling is a few thousandths of a decibel.
        EXPECT_LE(true_peak(four.audio), hc.ceiling * std::pow(10.0, 0.01 / 20.0));
    }
    // No passes at all: the audio as given, nothing reduced.
    TruePeakLimitOptions none;
    none.max_passes = 0;
    const AudioBuffer hot = noise(1000, 2, 2.0, 3);
    const auto r = limit_true_peak(hot, 0.5, 44100.0, none);
    EXPECT_EQ(r.audio.samples(), hot.samples());
    EXPECT_EQ(r.reduction_db, 0.0);
}

// Later passes interpolate only where the earlier gains may have left a peak above the
// ceiling; the result must be the one of passes that each interpolate everything afresh.
// Kicks over quiet noise leave long stretches under the ceiling between limited peaks.
template <typename T>
void expect_passes_match_fresh_single_passes(const velmora::Frames<T>& audio, double ceiling, double rate,
                                             TruePeakLimitOptions options) {
    options.max_passes = 1;
    velmora::Frames<T> chained = audio;
    double sum = 0.0;
    for (int pass = 0; pass < 4; ++pass) {
        const auto r = limit_true_peak(chained, ceiling, rate, options);
        chained = r.audio;
        sum += r.reduction_db;
        if (r.reduction_db == 0.0) break;
    }
    options.max_passes = 4;
    const auto four = limit_true_peak(audio, ceiling, rate, options);
    EXPECT_EQ(four.audio.samples(), chained.samples());
    EXPECT_EQ(four.reduction_db, sum);
    EXPECT_GT(four.reduction_db, 0.0);
}

TEST(LimitTruePeak, LaterPassesMatchPassesThatInterpolateEverything) {
    const double pi = std::numbers::pi;
    auto kicks = [&](std::size_t channels, unsigned seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> n(0.0, 0.05);
        return make(120000, channels, [&](std::size_t i, std::size_t c) {
            const double t = static_cast<double>(i % 11025) / 44100.0;
            return 1.6 * std::exp(-t * 20.0) * std::sin(2 * pi * 55.0 * t + c) + n(rng);
        });
    };
    TruePeakLimitOptions whole;
    TruePeakLimitOptions chunked;
    chunked.chunk_seconds = 0.7;
    chunked.overlap_seconds = 0.05;
    TruePeakLimitOptions twice;
    twice.oversample = 2;
    const struct {
        const char* name;
        std::size_t channels;
        double ceiling;
        TruePeakLimitOptions options;
    } cases[] = {{"stereo", 2, 0.9, whole},
                 {"mono low ceiling", 1, 0.3, whole},
                 {"three channels", 3, 0.9, whole},
                 {"chunked", 2, 0.9, chunked},
                 {"2x", 2, 0.8, twice}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AudioBuffer a = kicks(c.channels, 7);
        expect_passes_match_fresh_single_passes(a, c.ceiling, 44100.0, c.options);
        expect_passes_match_fresh_single_passes(a.as<float>(), c.ceiling, 48000.0, c.options);
    }
}

// A limiter handed what the one before learned of the buffer (then scaled by one gain) reads
// only the blocks that may reach its ceiling; the result must be that of a fresh call. Bounds
// of another detection or length must not be used.
TEST(LimitTruePeak, BoundsCarriedOverAGainGiveTheResultOfAFreshCall) {
    using velmora::processors::LimiterPeakBounds;
    const double pi = std::numbers::pi;
    const AudioBuffer kicks = make(120000, 2, [&](std::size_t i, std::size_t c) {
        const double t = static_cast<double>(i % 11025) / 44100.0;
        return 1.6 * std::exp(-t * 20.0) * std::sin(2 * pi * 55.0 * t + static_cast<double>(c)) +
               0.05 * std::sin(0.37 * static_cast<double>(i * (c + 1)));
    });
    TruePeakLimitOptions chunked;
    chunked.chunk_seconds = 0.7;
    chunked.overlap_seconds = 0.05;
    TruePeakLimitOptions accurate;
    accurate.accurate_detection = true;
    std::vector<HotCase> cases = hot_cases();
    cases.push_back({"kicks", kicks, 0.9});
    for (const HotCase& hc : cases)
        for (const TruePeakLimitOptions& options : {TruePeakLimitOptions{}, chunked})
            for (double gain : {0.8, 1.0, 1.05, -1.1}) {
                SCOPED_TRACE(std::string(hc.name) + " gain " + std::to_string(gain) +
                             (options.chunk_seconds < 1.0 ? " chunked" : ""));
                LimiterPeakBounds known;
                AudioBuffer a = limit_true_peak(AudioBuffer(hc.audio), hc.ceiling, 44100.0, options, &known).audio;
                for (double& v : a.samples()) v *= gain;
                known.scaled(gain);
                const auto fresh = limit_true_peak(a, hc.ceiling, 44100.0, options);
                const auto carried = limit_true_peak(AudioBuffer(a), hc.ceiling, 44100.0, options, &known);
                EXPECT_EQ(carried.audio.samples(), fresh.audio.samples());
                EXPECT_EQ(carried.reduction_db, fresh.reduction_db);
                // And once more from the bounds the carried call left of its result.
                AudioBuffer b = carried.audio;
                for (double& v : b.samples()) v *= 1.1;
                known.scaled(1.1);
                EXPECT_EQ(limit_true_peak(AudioBuffer(b), hc.ceiling, 44100.0, options, &known).audio.samples(),
                          limit_true_peak(b, hc.ceiling, 44100.0, options).audio.samples());
            }
    // Bounds of the standard detection are not the accurate detection's, nor of a shorter buffer.
    LimiterPeakBounds known;
    const AudioBuffer limited = limit_true_peak(AudioBuffer(kicks), 0.9, 44100.0, {}, &known).audio;
    EXPECT_EQ(limit_true_peak(AudioBuffer(limited), 0.9, 44100.0, accurate, &known).audio.samples(),
              limit_true_peak(limited, 0.9, 44100.0, accurate).audio.samples());
    const AudioBuffer shorter = make(100000, 2, [&](std::size_t i, std::size_t c) { return limited(i, c); });
    LimiterPeakBounds other;
    limit_true_peak(AudioBuffer(limited), 0.9, 44100.0, {}, &other);
    EXPECT_EQ(limit_true_peak(AudioBuffer(shorter), 0.9, 44100.0, {}, &other).audio.samples(),
              limit_true_peak(shorter, 0.9, 44100.0, {}).audio.samples());
}

// A limiter whose last pass changed nothing read the whole result: it tells measure_true_peak's
// reading of it, bit for bit, whichever detection it used; when it cannot tell exactly (a pass
// that changed the audio last, a buffer in regions, a float buffer) it tells nothing.
TEST(LimitTruePeak, TellsTheTruePeakItReadWhenItsLastPassChangedNothing) {
    TruePeakLimitOptions accurate;
    accurate.accurate_detection = true;
    TruePeakLimitOptions chunked;
    chunked.chunk_seconds = 0.3;
    chunked.overlap_seconds = 0.05;
    TruePeakLimitOptions one;
    one.max_passes = 1;
    int told = 0;
    for (const HotCase& hc : hot_cases())
        for (const TruePeakLimitOptions& options : {TruePeakLimitOptions{}, accurate}) {
            SCOPED_TRACE(std::string(hc.name) + (options.accurate_detection ? " accurate" : ""));
            // Limited until a call's passes end in one that finds nothing to do.
            AudioBuffer limited = hc.audio;
            for (int call = 0; call < 8; ++call) {
                const auto r = limit_true_peak(limited, hc.ceiling, 44100.0, options);
                limited = r.audio;
                if (r.true_peak) {
                    EXPECT_EQ(*r.true_peak, velmora::measure_true_peak(limited, 44100));
                    ++told;
                    break;
                }
            }
            // Quiet audio is read (or stood in for) in one pass that changes nothing.
            AudioBuffer quiet = hc.audio;
            for (double& v : quiet.samples()) v *= 0.1;
            const auto untouched = limit_true_peak(quiet, 0.99, 44100.0, options);
            if (untouched.true_peak) {
                EXPECT_EQ(*untouched.true_peak, velmora::measure_true_peak(quiet, 44100));
            }
            // A last pass that changed the audio, and audio in regions or in floats: nothing told.
            EXPECT_FALSE(limit_true_peak(hc.audio, hc.ceiling, 44100.0, one).true_peak);
            if (hc.audio.frames() > 30000) {
                EXPECT_FALSE(limit_true_peak(limited, hc.ceiling, 44100.0, chunked).true_peak);
            }
            EXPECT_FALSE(limit_true_peak(limited.as<float>(), hc.ceiling, 44100.0, options).true_peak);
        }
    EXPECT_EQ(told, static_cast<int>(2 * hot_cases().size()));  // every case, by both detections
    // A block left unread (its bound under the ceiling) can peak above every point read: a slow
    // sine read for its high level, then a quarter-rate sine whose points lie between its samples.
    const double gain = velmora::dsp::interpolation_gain(4);
    const double pi = std::numbers::pi;
    const AudioBuffer hidden = make(8448, 1, [&](std::size_t i, std::size_t) {
        const double t = static_cast<double>(i);
        if (i < 4096) return 1.01 * 0.99 / gain * std::sin(2 * pi * t / 4096.0);
        if (i < 4352) return 0.0;
        return 0.97 * 0.99 / gain * std::sqrt(2.0) * std::sin(pi * t / 2.0 + pi / 4.0);
    });
    for (const TruePeakLimitOptions& options : {TruePeakLimitOptions{}, accurate}) {
        const auto r = limit_true_peak(hidden, 0.99, 44100.0, options);
        if (r.true_peak) {
            EXPECT_EQ(*r.true_peak, velmora::measure_true_peak(hidden, 44100));
        }
    }
}

// The passes written out plainly, one frame after another: the detector's per-frame peaks,
// each widened to its neighbour and then to the frames within L on either side, the raw gain
// shifted L frames earlier (1.0 for the last L), smoothed with attack when falling and
// release otherwise from the first raw gain, applied; until a pass finds no peak above the
// ceiling or `passes` have run. Only for buffers longer than 2L frames and held in one piece.
AudioBuffer limited_plainly(AudioBuffer a, double ceiling, double rate, int passes, double& reduction) {
    const auto attack_frames = static_cast<std::size_t>(0.001 * rate);
    const std::size_t L = 3 * attack_frames;
    const double attack = std::exp(-1.0 / static_cast<double>(attack_frames));
    const double release = std::exp(-1.0 / static_cast<double>(static_cast<std::size_t>(0.05 * rate)));
    const std::size_t m = a.frames();
    reduction = 0.0;
    for (int pass = 0; pass < passes; ++pass) {
        const auto peaks = velmora::processors::detail::oversampled_frame_peaks(a.data(), m, a.channels(), 4);
        if (*std::max_element(peaks.begin(), peaks.end()) <= ceiling) break;
        std::vector<double> widened(m), g(m, 1.0);
        for (std::size_t j = 0; j < m; ++j) widened[j] = j == 0 ? peaks[0] : std::max(peaks[j - 1], peaks[j]);
        for (std::size_t i = 0; i + L < m; ++i) {
            double w = 0.0;
            for (std::size_t j = i; j <= std::min(m - 1, i + 2 * L); ++j) w = std::max(w, widened[j]);
            g[i] = w <= ceiling ? 1.0 : ceiling / w;
        }
        double prev = g[0], smallest = 1.0;
        for (std::size_t i = 0; i < m; ++i) {
            const bool falling = g[i] < prev;
            prev = (falling ? attack : release) * prev + (falling ? 1.0 - attack : 1.0 - release) * g[i];
            g[i] = prev;
            smallest = std::min(smallest, prev);
            for (std::size_t c = 0; c < a.channels(); ++c) a(i, c) *= prev;
        }
        reduction += 0.0 - 20.0 * std::log10(smallest) + 0.0;
    }
    return a;
}

// Long enough for the gains to be made in many blocks and groups of blocks side by side:
// dense limiting (the gain never rests), bursts in quiet audio (it rests between them, a
// little under 1.0 where rounding stops the release), silence and a held hot sine.
TEST(LimitTruePeak, LongBuffersMatchThePassesWrittenOutPlainly) {
    const double rate = 44100.0;
    const std::size_t n = static_cast<std::size_t>(42.0 * rate);
    std::mt19937 rng(33);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const AudioBuffer audio = make(n, 2, [&](std::size_t i, std::size_t c) {
        const double t = static_cast<double>(i) / rate;
        const double x = u(rng);
        const int part = static_cast<int>(t / 6.0) % 4;
        if (part == 0) return (0.6 + 0.8 * std::abs(std::sin(0.9 * t))) * x;  // dense
        if (part == 1) return std::fmod(t, 0.5) < 0.01 ? 1.6 * x : 0.1 * x;   // bursts
        if (part == 2) return t < 14.0 ? 0.0 : 0.2 * x;                       // silence, then quiet
        return 1.3 * std::sin(2 * std::numbers::pi * 997.0 * t + static_cast<double>(c));
    });
    for (int passes : {1, 4}) {
        SCOPED_TRACE(passes);
        TruePeakLimitOptions o;
        o.max_passes = passes;
        double reduction = 0.0;
        const AudioBuffer expected = limited_plainly(audio, 0.8, rate, passes, reduction);
        const auto r = limit_true_peak(audio, 0.8, rate, o);
        EXPECT_TRUE(r.audio.samples() == expected.samples()) << "the samples differ";
        EXPECT_EQ(r.reduction_db, reduction);
    }
}

TEST(LimitTruePeak, AudioBelowTheCeilingComesBackBitExact) {
    const AudioBuffer quiet = noise(20000, 2, 0.3, 4);
    const auto r = limit_true_peak(quiet, 0.9);
    EXPECT_EQ(r.audio.samples(), quiet.samples());
    EXPECT_EQ(r.reduction_db, 0.0);
    EXPECT_FALSE(std::signbit(r.reduction_db));

    const FloatBuffer quiet_f = quiet.as<float>();
    const auto rf = limit_true_peak(quiet_f, 0.9);
    EXPECT_EQ(rf.audio.samples(), quiet_f.samples());
    EXPECT_EQ(rf.reduction_db, 0.0);

    // Chunked route as well (tiny chunks), and an empty buffer.
    TruePeakLimitOptions small;
    small.chunk_seconds = 0.1;
    small.overlap_seconds = 0.01;
    EXPECT_EQ(limit_true_peak(quiet, 0.9, 44100.0, small).audio.samples(), quiet.samples());
    const auto empty = limit_true_peak(AudioBuffer(0, 2), 0.9);
    EXPECT_EQ(empty.audio.frames(), 0u);
    EXPECT_EQ(empty.reduction_db, 0.0);
}

TEST(LimitTruePeak, FloatAudioIsLimitedInItsOwnType) {
    const FloatBuffer hot = noise(10000, 2, 2.0, 5).as<float>();
    TruePeakLimitOptions many;
    many.max_passes = 60;
    const auto r = limit_true_peak(hot, 0.8, 48000.0, many);
    EXPECT_EQ(r.audio.frames(), hot.frames());
    EXPECT_LE(true_peak(r.audio), 0.8 * (1 + 1e-6));
}

// Gains of a limited buffer relative to its input, in dB, per frame (loud frames only).
std::vector<double> gains_db(const AudioBuffer& in, const AudioBuffer& out) {
    std::vector<double> g;
    for (std::size_t f = 0; f < in.frames(); ++f)
        if (std::abs(in(f, 0)) > 1e-3) g.push_back(20 * std::log10(out(f, 0) / in(f, 0)));
    return g;
}

TEST(LimitTruePeak, ChunkedPassesStayWithinAHundredthOfADecibelOfOnePass) {
    // 305 s at 8 kHz: past the default 300 s chunk plus its 1 s overlap, so chunked; hot
    // passages of varying level straddle the chunk boundary at 300 s.
    const double rate = 8000.0;
    const std::size_t n = static_cast<std::size_t>(305 * rate);
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const AudioBuffer audio = make(n, 2, [&](std::size_t i, std::size_t) {
        const double t = static_cast<double>(i) / rate;
        const double level = 0.5 + 0.9 * std::abs(std::sin(0.37 * t));
        return level * u(rng);
    });
    TruePeakLimitOptions whole;
    whole.chunk_seconds = 1000.0;
    for (int passes : {1, 4}) {
        SCOPED_TRACE(passes);
        TruePeakLimitOptions chunked;
        chunked.max_passes = whole.max_passes = passes;
        const auto a = limit_true_peak(audio, 0.9, rate, chunked);
        const auto b = limit_true_peak(audio, 0.9, rate, whole);
        EXPECT_NEAR(a.reduction_db, b.reduction_db, 0.01);
        const auto ga = gains_db(audio, a.audio);
        const auto gb = gains_db(audio, b.audio);
        ASSERT_EQ(ga.size(), gb.size());
        double worst = 0.0;
        for (std::size_t i = 0; i < ga.size(); ++i) worst = std::max(worst, std::abs(ga[i] - gb[i]));
        EXPECT_LT(worst, 0.01);
    }
}

TEST(LimitTruePeak, BuffersUpToChunkPlusOverlapAreDoneInOnePiece) {
    // 1 s chunks with 0.01 s overlap at 8 kHz: 8080 frames are one piece, 8081 are two
    // regions, whose smoother restarts over the second region's left overlap.
    const double rate = 8000.0;
    TruePeakLimitOptions small, whole;
    small.chunk_seconds = 1.0;
    small.overlap_seconds = 0.01;
    whole.chunk_seconds = 100.0;
    for (std::size_t n : {8080u, 8081u}) {
        const AudioBuffer hot = noise(n, 1, 1.6, 12);
        const auto a = limit_true_peak(hot, 0.7, rate, small);
        const auto b = limit_true_peak(hot, 0.7, rate, whole);
        if (n == 8080)
            EXPECT_EQ(a.audio.samples(), b.audio.samples());
        else
            EXPECT_NE(a.audio.samples(), b.audio.samples());
    }
}

TEST(LimitTruePeak, RefusesBadSettings) {
    const AudioBuffer a = noise(100, 1, 1.0, 6);
    auto refuses = [&](double rate, TruePeakLimitOptions o, const std::string& text) {
        try {
            limit_true_peak(a, 0.9, rate, o);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const velmora::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    };
    TruePeakLimitOptions o;
    o.overlap_seconds = 0.005;
    refuses(44100.0, o,
            "overlap_seconds=0.005 is below the limiter's lookahead window (0.006s); boundary peaks would leak");
    o = {};
    o.oversample = 0;
    refuses(44100.0, o, "oversample must be positive");
    refuses(0.0, {}, "sample_rate must be positive");
    refuses(std::nan(""), {}, "sample_rate must be positive");
    o = {};
    o.chunk_seconds = 0.0;
    refuses(44100.0, o, "chunk_seconds must give at least one frame");
}

TEST(LimitTruePeak, OversampledFramePeaksMatchOneWholeInterpolation) {
    // The peak detector works in short stretches (and threads); across stretch edges it must
    // see exactly what one interpolation of the whole signal gives.
    const AudioBuffer a = noise(200000, 2, 1.0, 7);
    for (std::size_t factor : {4u, 3u}) {
        const auto peaks = velmora::processors::detail::oversampled_frame_peaks(a.data(), a.frames(), 2, factor);
        std::vector<double> want(a.frames(), 0.0);
        for (std::size_t c = 0; c < 2; ++c) {
            const auto up = velmora::dsp::upsample_poly(a.channel(c), factor);
            for (std::size_t j = 0; j < up.size(); ++j) want[j / factor] = std::max(want[j / factor], std::abs(up[j]));
        }
        EXPECT_EQ(peaks, want) << factor;
    }
}

TEST(UpsamplePoly, MatchesTheResamplerUpToSummationOrder) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t n : {1u, 2u, 5u, 21u, 1000u}) {
        std::vector<double> x(n);
        for (double& v : x) v = u(rng);
        for (std::size_t up : {1u, 2u, 3u, 4u, 8u}) {
            const auto fast = velmora::dsp::upsample_poly(x, up);
            const auto ref = velmora::dsp::resample_poly(x, up, 1);
            ASSERT_EQ(fast.size(), ref.size()) << n << " " << up;
            for (std::size_t i = 0; i < ref.size(); ++i)
                ASSERT_NEAR(fast[i], ref[i], 1e-14) << n << " " << up << " " << i;
        }
    }
    const std::vector<float> xf{0.5f, -1.0f, 0.25f};
    const auto ff = velmora::dsp::upsample_poly(xf, 4);
    const auto rf = velmora::dsp::resample_poly(xf, 4, 1);
    ASSERT_EQ(ff.size(), 12u);
    for (std::size_t i = 0; i < ff.size(); ++i) EXPECT_NEAR(ff[i], rf[i], 1e-6f);
}

// ---------------------------------------------------------------------------------------

TEST(StatefulTruePeakLimiter, RefusesBadSettingsAndMisuse) {
    struct Bad {
        double ceiling, rate;
        long oversample;
        const char* text;
    };
    for (const Bad& b :
         {Bad{0.0, 44100, 4, "ceiling must be in (0, 1]"}, Bad{1.01, 44100, 4, "ceiling must be in (0, 1]"},
          Bad{std::nan(""), 44100, 4, "ceiling must be in (0, 1]"}, Bad{0.9, 0, 4, "sample_rate must be positive"},
          Bad{0.9, -1, 4, "sample_rate must be positive"}, Bad{0.9, 44100, 0, "oversample must be positive"}}) {
        try {
            StatefulTruePeakLimiter lim(b.ceiling, b.rate, 50.0, b.oversample);
            ADD_FAILURE() << "accepted: " << b.text;
        } catch (const velmora::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), b.text);
        }
    }
    StatefulTruePeakLimiter lim(0.9, 44100);
    lim.process(AudioBuffer(10, 2));
    EXPECT_THROW(
        {
            try {
                lim.process(AudioBuffer(10, 1));
            } catch (const velmora::ValueError& e) {
                EXPECT_STREQ(e.what(), "limiter block channel count changed");
                throw;
            }
        },
        velmora::ValueError);
    EXPECT_EQ(lim.flush().frames(), 10u);
    EXPECT_EQ(lim.flush().frames(), 0u);
    try {
        lim.process(AudioBuffer(10, 2));
        ADD_FAILURE();
    } catch (const velmora::ValueError& e) {
        EXPECT_STREQ(e.what(), "cannot process after limiter flush");
    }
    StatefulTruePeakLimiter unused(0.9, 44100);
    const AudioBuffer nothing = unused.flush();
    EXPECT_EQ(nothing.frames(), 0u);
    EXPECT_EQ(nothing.channels(), 0u);
}

TEST(StatefulTruePeakLimiter, OutputsEveryFrameInOrderLookaheadFramesBehind) {
    for (double rate : {44100.0, 48000.0}) {
        StatefulTruePeakLimiter probe(0.9, rate);
        EXPECT_EQ(probe.lookahead_frames(), rate == 44100.0 ? 132u : 144u);
    }
    // Quiet audio passes unchanged, so the output is the input in order.
    const AudioBuffer quiet = noise(20000, 2, 0.3, 8);
    for (std::size_t block : {1u, 7u, 132u, 133u, 4096u, 25000u}) {
        SCOPED_TRACE(block);
        StatefulTruePeakLimiter lim(0.9, 44100);
        const std::size_t L = lim.lookahead_frames();
        std::vector<double> out;
        std::size_t held = 0;
        for (std::size_t s = 0; s < quiet.frames(); s += block) {
            const std::size_t len = std::min(block, quiet.frames() - s);
            AudioBuffer b(len, 2,
                          std::vector<double>(quiet.samples().begin() + static_cast<long>(2 * s),
                                              quiet.samples().begin() + static_cast<long>(2 * (s + len))));
            const AudioBuffer o = lim.process(b);
            const std::size_t expect = held + len > L ? held + len - L : 0;
            ASSERT_EQ(o.frames(), expect);
            held = held + len - expect;
            out.insert(out.end(), o.samples().begin(), o.samples().end());
        }
        const AudioBuffer tail = lim.flush();
        EXPECT_EQ(tail.frames(), std::min(L, quiet.frames()));
        out.insert(out.end(), tail.samples().begin(), tail.samples().end());
        EXPECT_EQ(out, quiet.samples());
    }
}

TEST(StatefulTruePeakLimiter, KeepsBelowNinetyNinePercentOfTheCeiling) {
    for (const HotCase& hc : hot_cases()) {
        SCOPED_TRACE(hc.name);
        StatefulTruePeakLimiter lim(std::min(1.0, hc.ceiling), 44100);
        const double limit = 0.99 * std::min(1.0, hc.ceiling);
        std::size_t total = 0;
        auto check = [&](const AudioBuffer& o) {
            total += o.frames();
            for (double v : o.samples()) ASSERT_LE(std::abs(v), limit);
        };
        const std::size_t block = 1000;
        const AudioBuffer& a = hc.audio;
        const std::size_t ch = a.channels();
        for (std::size_t s = 0; s < a.frames(); s += block) {
            const std::size_t len = std::min(block, a.frames() - s);
            check(
                lim.process(AudioBuffer(len, ch,
                                        std::vector<double>(a.samples().begin() + static_cast<long>(ch * s),
                                                            a.samples().begin() + static_cast<long>(ch * (s + len))))));
        }
        check(lim.flush());
        EXPECT_EQ(total, a.frames());
    }
}

TEST(StatefulTruePeakLimiter, APeakLowersTheGainAheadOfItAndReleasesAfter) {
    // A quiet 0.1 sine with one sample at 2.0 at frame p.
    const std::size_t n = 30000, p = 10000;
    const AudioBuffer a = make(
        n, 1, [&](std::size_t i, std::size_t) { return i == p ? 2.0 : 0.1 * std::sin(0.05 * static_cast<double>(i)); });
    StatefulTruePeakLimiter lim(1.0, 44100);
    const std::size_t L = lim.lookahead_frames();
    AudioBuffer out = lim.process(a);
    AudioBuffer tail = lim.flush();
    std::vector<double> y = out.samples();
    y.insert(y.end(), tail.samples().begin(), tail.samples().end());
    ASSERT_EQ(y.size(), n);
    auto gain = [&](std::size_t i) { return y[i] / a(i, 0); };
    // Untouched well before the peak's reach (its interpolation rings about 10 frames ahead).
    for (std::size_t i = 0; i + L + 12 < p; ++i) ASSERT_EQ(y[i], a(i, 0)) << i;
    // Already at the peak's gain L frames ahead of it; the peak lands just under 0.99 (the
    // sine around it lifts the interpolated maximum a little above 2.0).
    EXPECT_LE(gain(p - L), 0.99 / 2.0 + 1e-12);
    EXPECT_LE(y[p], 0.99);
    EXPECT_GT(y[p], 0.98);
    // Recovery with the 50 ms release: 2205 frames per time constant.
    EXPECT_LT(gain(p + 2205), 0.99);
    EXPECT_GT(gain(p + 5 * 2205), 0.99);
}

}  // namespace

// One detection for several input gains: each output is what a limiter of its own gives for
// the stream at that gain, block for block, up to the rounding of the product; with either
// detection (the accurate one reads finely wherever the loudest gain may reach the aim).
TEST(StatefulTruePeakLimiter, ScaledLimitersMatchLimitersOfTheirOwn) {
    const AudioBuffer x = noise(20000, 2, 0.9, 21);
    const std::vector<double> scales = {0.5, 1.0, 1.7, 4.0};
    for (const bool accurate : {false, true}) {
        SCOPED_TRACE(accurate ? "accurate detection" : "standard detection");
        StatefulTruePeakLimiter shared(0.8, 44100, 50.0, 4, accurate);
        std::vector<StatefulTruePeakLimiter> own(scales.size(), StatefulTruePeakLimiter(0.8, 44100, 50.0, 4, accurate));
        std::vector<AudioBuffer> outs;
        const auto compare = [&](const std::vector<AudioBuffer>& expected) {
            for (std::size_t k = 0; k < scales.size(); ++k) {
                ASSERT_EQ(outs[k].frames(), expected[k].frames()) << scales[k];
                for (std::size_t i = 0; i < outs[k].samples().size(); ++i)
                    ASSERT_NEAR(outs[k].samples()[i], expected[k].samples()[i], 1e-12) << scales[k];
            }
        };
        for (std::size_t start = 0; start < x.frames(); start += 3001) {
            const std::size_t n = std::min<std::size_t>(3001, x.frames() - start);
            AudioBuffer block(n, 2);
            std::copy_n(x.data() + start * 2, n * 2, block.data());
            velmora::test::process_scaled(shared, block, scales, outs);
            std::vector<AudioBuffer> expected;
            for (std::size_t k = 0; k < scales.size(); ++k) {
                AudioBuffer scaled = block;
                for (double& s : scaled.samples()) s *= scales[k];
                expected.push_back(own[k].process(scaled));
            }
            compare(expected);
        }
        velmora::test::flush_scaled(shared, scales, outs);
        std::vector<AudioBuffer> expected;
        for (auto& l : own) expected.push_back(l.flush());
        compare(expected);
        // Unscaled, the output is the plain limiter's to the bit.
        if (!accurate) {
            EXPECT_EQ(outs[1].samples(), expected[1].samples());
        }
    }
}

// Handed over in pieces, every scaled limiter's frames are those of whole blocks, bit for
// bit and in order, whatever the piece size (shorter than, equal to or longer than a block).
TEST(StatefulTruePeakLimiter, ScaledLimitersInPiecesGiveTheWholeBlocksFrames) {
    const AudioBuffer x = noise(20000, 2, 0.9, 23);
    const std::vector<double> scales = {0.5, 1.0, 1.7, 4.0};
    for (const std::size_t piece : {std::size_t{1}, std::size_t{700}, std::size_t{3001}, std::size_t{65536}}) {
        StatefulTruePeakLimiter whole(0.8, 44100), pieced(0.8, 44100);
        std::vector<std::vector<double>> expected(scales.size()), got(scales.size());
        std::vector<AudioBuffer> outs;
        const auto keep = [&] {
            for (std::size_t k = 0; k < scales.size(); ++k)
                expected[k].insert(expected[k].end(), outs[k].samples().begin(), outs[k].samples().end());
        };
        const StatefulTruePeakLimiter::ScaledSink sink = [&](std::size_t k, const AudioBuffer& p) {
            ASSERT_LE(p.frames(), piece);
            ASSERT_GT(p.frames(), 0U);
            got[k].insert(got[k].end(), p.samples().begin(), p.samples().end());
        };
        for (std::size_t start = 0; start < x.frames(); start += 3001) {
            const std::size_t n = std::min<std::size_t>(3001, x.frames() - start);
            AudioBuffer block(n, 2);
            std::copy_n(x.data() + start * 2, n * 2, block.data());
            velmora::test::process_scaled(whole, block, scales, outs);
            keep();
            pieced.process_scaled(block, scales, piece, sink);
        }
        velmora::test::flush_scaled(whole, scales, outs);
        keep();
        pieced.flush_scaled(scales, piece, sink);
        for (std::size_t k = 0; k < scales.size(); ++k) {
            EXPECT_EQ(got[k].size(), x.samples().size()) << piece;
            EXPECT_EQ(got[k], expected[k]) << "piece " << piece << ", scale " << scales[k];
        }
    }
}
