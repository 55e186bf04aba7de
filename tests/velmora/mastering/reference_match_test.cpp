// Reference matching: the spectral steps against numpy's golden vectors, and whole matches
// judged by libebur128's loudness and by the band balance of the written result.

#include "velmora/mastering/reference_match.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/dsp/fft.hpp"
#include "velmora/dsp/levels.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/mastering/fixtures.hpp"

#include <gtest/gtest.h>

#ifdef HAVE_EBUR128
#include <ebur128.h>
#endif

#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>

namespace velmora::processors {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

constexpr std::size_t kStep = 8;  // the golden vectors keep every 8th value

std::vector<double> golden(const std::string& name) {
    std::ifstream in(std::string(TEST_DATA_DIR) + "/reference/spectra.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key != name) continue;
        std::vector<double> values;
        for (std::string v; fields >> v;) values.push_back(std::stod(v));
        return values;
    }
    throw std::runtime_error("no golden vector " + name);
}

// Every kept value of `got` within `rel` of the largest expected magnitude.
void expect_golden(const std::vector<double>& got, const std::string& name, double rel) {
    const auto want = golden(name);
    ASSERT_EQ((got.size() + kStep - 1) / kStep, want.size()) << name;
    double scale = 0.0;
    for (double w : want) scale = std::max(scale, std::abs(w));
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i * kStep], want[i], rel * scale) << name << " at " << i * kStep;
}

// The formula inputs the golden script uses.
FloatBuffer golden_signal() {
    constexpr std::size_t n = 20000;
    FloatBuffer b(n, 2);
    for (std::size_t f = 0; f < n; ++f) {
        const double t = static_cast<double>(f) / 44100.0;
        b(f, 0) = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                                     0.1 * std::sin(2 * std::numbers::pi * 3000.0 * t + 0.2));
        b(f, 1) = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 97.0 * t) +
                                     0.05 * std::sin(2 * std::numbers::pi * 12000.0 * t));
    }
    return b;
}

std::pair<std::vector<double>, std::vector<double>> formula_spectra() {
    std::vector<double> first(4097), second(4097);
    for (std::size_t k = 0; k < first.size(); ++k) {
        const double x = static_cast<double>(k);
        first[k] = 1.0 + 0.5 * std::sin(x / 37.0) + std::exp(-x / 500.0);
        second[k] = 0.2 + std::exp(-x / 300.0);
    }
    return {first, second};
}

TEST(ReferenceMatchSpectra, AverageMagnitudeSmoothingAndKernelMatchNumpy) {
    expect_golden(average_magnitude(golden_signal()), "average_magnitude", 1e-9);
    const auto [first, second] = formula_spectra();
    const auto smoothed = smooth_log_freq(first, 44100.0);
    EXPECT_EQ(smoothed[0], first[0]) << "bin 0 keeps its value";
    expect_golden(smoothed, "smooth_44100", 1e-12);
    expect_golden(matching_kernel(smoothed, smooth_log_freq(second, 44100.0)), "kernel", 1e-10);
}

TEST(ReferenceMatchSpectra, ShortAudioIsOneZeroPaddedFrame) {
    // 100 frames of a constant: one frame holding 100 windowed samples; any length up to a frame gives the same.
    FloatBuffer a(100, 1, 0.5f), b(8192, 1, 0.0f);
    for (std::size_t f = 0; f < 100; ++f) b(f, 0) = 0.5f;
    EXPECT_EQ(average_magnitude(a), average_magnitude(b));
}

TEST(ReferenceMatchSpectra, KernelHoldsEveryBinWithinTwelveDecibels) {
    // A reference 40 dB above the target in every bin: the correction stops at +12 dB, so the
    // kernel is a windowed impulse of 10^(12/20) at its centre.
    const std::vector<double> target(4097, 1.0), reference(4097, 100.0);
    const auto k = matching_kernel(target, reference);
    ASSERT_EQ(k.size(), 8192u);
    EXPECT_NEAR(k[4096], std::pow(10.0, 12.0 / 20.0), 1e-6);
    double rest = 0.0;
    for (std::size_t i = 0; i < k.size(); ++i)
        if (i != 4096) rest = std::max(rest, std::abs(k[i]));
    EXPECT_LT(rest, 1e-12);
}

// ---- whole matches -----------------------------------------------------------------------

// Uniform noise from a fixed LCG, one independent stream per channel.
FloatBuffer noise(std::size_t frames, std::size_t channels, double amp, std::uint32_t seed) {
    FloatBuffer b(frames, channels);
    for (std::size_t c = 0; c < channels; ++c) {
        std::uint32_t s = seed + static_cast<std::uint32_t>(c) * 7919u;
        for (std::size_t f = 0; f < frames; ++f) {
            s = 1664525u * s + 1013904223u;
            b(f, c) = static_cast<float>(amp * (static_cast<double>(s) / 4294967296.0 - 0.5) * 2.0);
        }
    }
    return b;
}

// A darker copy: one-pole low-pass at `hz`.
FloatBuffer lowpassed(const FloatBuffer& x, double hz, int rate) {
    const double a = std::exp(-2.0 * std::numbers::pi * hz / rate);
    FloatBuffer y(x.frames(), x.channels());
    for (std::size_t c = 0; c < x.channels(); ++c) {
        double state = 0.0;
        for (std::size_t f = 0; f < x.frames(); ++f) {
            state = (1.0 - a) * x(f, c) + a * state;
            y(f, c) = static_cast<float>(state);
        }
    }
    return y;
}

// Energy of the channel mean between lo and hi Hz, in dB (a plain whole-signal spectrum).
double band_db(const FloatBuffer& x, int rate, double lo, double hi) {
    std::vector<double> mono(x.frames());
    for (std::size_t f = 0; f < x.frames(); ++f) {
        double s = 0.0;
        for (std::size_t c = 0; c < x.channels(); ++c) s += x(f, c);
        mono[f] = s / static_cast<double>(x.channels());
    }
    const auto spec = dsp::rfft(mono);
    double e = 0.0;
    for (std::size_t k = 0; k < spec.size(); ++k) {
        const double hz = static_cast<double>(k) * rate / static_cast<double>(mono.size());
        if (hz >= lo && hz < hi) e += std::norm(spec[k]);
    }
    return 10.0 * std::log10(e);
}

// Low band minus high band, dB.
double tilt_db(const FloatBuffer& x, int rate) {
    return band_db(x, rate, 150.0, 400.0) - band_db(x, rate, 6000.0, 12000.0);
}

#ifdef HAVE_EBUR128
double ebur128_lufs(const FloatBuffer& x, int rate) {
    ebur128_state* st =
        ebur128_init(static_cast<unsigned>(x.channels()), static_cast<unsigned long>(rate), EBUR128_MODE_I);
    ebur128_add_frames_float(st, x.data(), x.frames());
    double lufs = 0.0;
    ebur128_loudness_global(st, &lufs);
    ebur128_destroy(&st);
    return lufs;
}
#endif

TEST(ReferenceMatch, TakesTheReferencesLoudnessAndBalanceAtTheTargetsRate) {
    TempDir tmp;
    // Bright stereo target at 44.1 kHz; darker, louder stereo reference at 48 kHz (resampled by
    // 147/160), its shape within the +-12 dB that the correction may apply.
    const FloatBuffer target = noise(6 * 44100, 2, 0.05, 11);
    const FloatBuffer reference = lowpassed(noise(5 * 48000, 2, 0.6, 99), 3000.0, 48000);
    testing::write_float_wav(tmp / "target.wav", target, 44100);
    testing::write_float_wav(tmp / "ref.wav", reference, 48000);

    const FloatBuffer out = match_reference(tmp / "target.wav", tmp / "ref.wav", tmp / "out" / "deep" / "target.wav");
    ASSERT_EQ(out.frames(), target.frames());
    ASSERT_EQ(out.channels(), 2u);

    // The tonal balance moves from the target's to the reference's.
    const double want = tilt_db(reference, 48000);
    EXPECT_GT(tilt_db(target, 44100) - want, -30.0);
    EXPECT_GT(std::abs(tilt_db(target, 44100) - want), 8.0) << "the fixture must differ in balance";
    EXPECT_NEAR(tilt_db(out, 44100), want, 1.0);

#ifdef HAVE_EBUR128
    EXPECT_NEAR(ebur128_lufs(out, 44100), ebur128_lufs(reference, 48000), 0.3);
#endif

    // Written as 16-bit PCM at the target's rate, under the -0.3 dBTP ceiling (plus dither).
    const AudioInfo info = read_audio_info(tmp / "out" / "deep" / "target.wav");
    EXPECT_EQ(info.subtype, "PCM_16");
    EXPECT_EQ(info.sample_rate, 44100);
    EXPECT_EQ(info.frames, static_cast<std::int64_t>(target.frames()));
    const double ceiling = std::pow(10.0, -0.3 / 20.0);
    EXPECT_LE(measure_sample_peak(out), ceiling);
    EXPECT_LE(measure_sample_peak(read_audio(tmp / "out" / "deep" / "target.wav").first), ceiling + 3.0 / 32768.0);
}

#ifdef HAVE_EBUR128
// A target matched to a reference as loud as itself goes into the limiter at full scale; where
// its peaks lie between the samples, libebur128's true-peak meter still reads the match at or
// below the ceiling.
TEST(ReferenceMatch, HoldsTheCeilingOnAnIndependentTruePeakMeter) {
    const double ceiling = std::pow(10.0, -0.3 / 20.0);
    for (const double cycles : {0.3, 0.45}) {  // per sample
        SCOPED_TRACE(cycles);
        TempDir tmp;
        FloatBuffer sine(4 * 44100, 2);
        for (std::size_t f = 0; f < sine.frames(); ++f)
            for (std::size_t c = 0; c < 2; ++c)
                sine(f, c) = static_cast<float>(1.2 * std::sin(2 * std::numbers::pi * cycles * static_cast<double>(f) +
                                                               0.3 * static_cast<double>(c) + 0.1));
        testing::write_float_wav(tmp / "target.wav", sine, 44100);
        testing::write_float_wav(tmp / "ref.wav", sine, 44100);
        const FloatBuffer out = match_reference(tmp / "target.wav", tmp / "ref.wav", tmp / "out.wav");
        ebur128_state* st = ebur128_init(2, 44100, EBUR128_MODE_TRUE_PEAK);
        ebur128_add_frames_float(st, out.data(), out.frames());
        double meter = 0.0;
        for (unsigned c = 0; c < 2; ++c) {
            double p = 0.0;
            ebur128_true_peak(st, c, &p);
            meter = std::max(meter, p);
        }
        ebur128_destroy(&st);
        EXPECT_LE(meter, ceiling);
        EXPECT_GT(meter, ceiling * std::pow(10.0, -0.5 / 20.0)) << "limited to the ceiling, not far under";
    }
}
#endif

TEST(ReferenceMatch, SilentReferenceLeavesTheTargetTwelveDecibelsDown) {
    TempDir tmp;
    const FloatBuffer target = noise(4 * 44100, 2, 0.1, 5);
    testing::write_float_wav(tmp / "target.wav", target, 44100);
    testing::write_float_wav(tmp / "ref.wav", FloatBuffer(2 * 44100, 2), 44100);
    const FloatBuffer out = match_reference(tmp / "target.wav", tmp / "ref.wav", tmp / "out.wav");
#ifdef HAVE_EBUR128
    EXPECT_NEAR(ebur128_lufs(out, 44100) - ebur128_lufs(target, 44100), -12.0, 0.1);
#endif
    // Every bin at the -12 dB floor: a scaled impulse, one sample behind the input.
    EXPECT_NEAR(out(1000, 0), target(999, 0) * std::pow(10.0, -12.0 / 20.0), 1e-4);
}

TEST(ReferenceMatch, EdgeShapesKeepTheTargetsLengthAndChannels) {
    struct Case {
        const char* name;
        std::size_t target_frames, target_channels, ref_channels;
        bool silent_target;
    };
    const Case cases[] = {
        {"silent target", 44100, 2, 2, true},
        {"shorter than one frame", 3000, 2, 2, false},
        {"mono reference, stereo target", 44100, 2, 1, false},
        {"stereo reference, mono target", 44100, 1, 2, false},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const FloatBuffer target = c.silent_target ? FloatBuffer(c.target_frames, c.target_channels)
                                                   : noise(c.target_frames, c.target_channels, 0.1, 3);
        testing::write_float_wav(tmp / "t.wav", target, 44100);
        testing::write_float_wav(tmp / "r.wav", noise(2 * 44100, c.ref_channels, 0.2, 4), 44100);
        const FloatBuffer out = match_reference(tmp / "t.wav", tmp / "r.wav", tmp / "o.wav");
        EXPECT_EQ(out.frames(), c.target_frames) << c.name;
        EXPECT_EQ(out.channels(), c.target_channels) << c.name;
        EXPECT_EQ(read_audio_info(tmp / "o.wav").frames, static_cast<std::int64_t>(c.target_frames)) << c.name;
        if (c.silent_target) {
            EXPECT_EQ(measure_sample_peak(out), 0.0) << c.name;
        }
    }
}

TEST(ReferenceMatch, RefusesToWriteOverTheTargetOrTheReference) {
    TempDir tmp;
    testing::write_float_wav(tmp / "t.wav", noise(44100, 2, 0.1, 1), 44100);
    testing::write_float_wav(tmp / "r.wav", noise(44100, 2, 0.1, 2), 44100);
    const std::string t_bytes = testing::read_bytes(tmp / "t.wav");
    const std::string r_bytes = testing::read_bytes(tmp / "r.wav");
    fs::create_directories(tmp / "sub");
    // The same files by other spellings of their paths.
    EXPECT_THROW(match_reference(tmp / "t.wav", tmp / "r.wav", tmp / "sub" / ".." / "t.wav"), ValueError);
    EXPECT_THROW(match_reference(tmp / "t.wav", tmp / "r.wav", tmp / "." / "r.wav"), ValueError);
    EXPECT_EQ(testing::read_bytes(tmp / "t.wav"), t_bytes);
    EXPECT_EQ(testing::read_bytes(tmp / "r.wav"), r_bytes);
}

TEST(ReferenceMatch, RefusesTracksAboveTheMemoryBudget) {
    TempDir tmp;
    testing::write_float_wav(tmp / "small.wav", noise(44100, 2, 0.1, 1), 44100);
    testing::write_sparse_wav(tmp / "huge.wav", testing::kOverBudgetFrames);
    EXPECT_THROW(match_reference(tmp / "huge.wav", tmp / "small.wav", tmp / "out" / "o.wav"), MemoryError);
    EXPECT_THROW(match_reference(tmp / "small.wav", tmp / "huge.wav", tmp / "out" / "o.wav"), MemoryError);
    EXPECT_FALSE(fs::exists(tmp / "out"));
}

TEST(ReferenceMatch, UnreadableInputFailsBeforeAnythingIsWritten) {
    TempDir tmp;
    testing::write_float_wav(tmp / "t.wav", noise(44100, 2, 0.1, 1), 44100);
    testing::write_bytes(tmp / "r.wav", "not audio");
    EXPECT_THROW(match_reference(tmp / "t.wav", tmp / "r.wav", tmp / "o.wav"), DecodeError);
    EXPECT_THROW(match_reference(tmp / "missing.wav", tmp / "t.wav", tmp / "o.wav"), DecodeError);
    EXPECT_FALSE(fs::exists(tmp / "o.wav"));
}

}  // namespace
}  // namespace velmora::processors
