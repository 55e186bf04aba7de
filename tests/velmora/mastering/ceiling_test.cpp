// The ceiling on the written file, for every route that writes a master: the full-buffer
// master and the streaming render of the chain `analyze` proposes, and reference matching.
// Judged by libebur128's true-peak meter and by a 32x reconstruction of the file (zero-padded
// spectrum, independent of the engine's interpolators), on material whose peaks lie between
// the samples: sibilant speech, high tones, clipped drums, at 44.1, 48 and 96 kHz.

#include "support/temp_dir.hpp"
#include "velmora/analysis/track_analysis.hpp"
#include "velmora/dsp/fft.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/mastering/fixtures.hpp"
#include "velmora/mastering/master_track.hpp"
#include "velmora/mastering/reference_match.hpp"
#include "velmora/streaming/render.hpp"

#include <gtest/gtest.h>

#ifdef HAVE_EBUR128

#include "support/reference_meter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <random>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Of the rate, either side of the Nyquist frequency: a transition as narrow as that of a
// windowed sinc of about a hundred taps a phase (21.2 to 22.9 kHz at 44.1 kHz).
constexpr double kRollOff = 0.02;

double db(double linear) { return 20.0 * std::log10(linear); }

// libebur128's true peak of a written file, dBTP.
double ebur128_true_peak_db(const FloatBuffer& audio, int rate) {
    return testsupport::reference_reading(audio.data(), audio.frames(), static_cast<unsigned>(audio.channels()),
                                          static_cast<unsigned long>(rate))
        .true_peak_db;
}

// The peak of the signal through the samples, read on a grid 32 times finer, as a long
// windowed-sinc interpolator gives it: each channel, with silence on both sides, is transformed
// whole; the spectrum at the fine rate holds the samples' spectrum and its first image, shaped
// by a raised-cosine roll-off over `roll` of the rate either side of the Nyquist frequency (the
// two shares add to one there, so the samples stay as they are). `roll` 0: the band-limited
// signal itself (the Nyquist bin split between its two images), which no reconstruction filter
// gives: within a hair of the Nyquist frequency a peak between the samples depends on the
// filter's own transition and may lie far above what any of them reads. dBTP.
double reconstructed_peak_db(const FloatBuffer& audio, double roll = kRollOff) {
    constexpr std::size_t kFactor = 32;
    constexpr std::size_t kPad = 4096;                               // silence on each side: the transform's ends wrap
    const std::size_t n = std::bit_ceil(audio.frames() + 2 * kPad);  // a length the transform takes fast
    const auto edge = static_cast<std::size_t>(roll * static_cast<double>(n));
    double peak = 0.0;
    for (std::size_t c = 0; c < audio.channels(); ++c) {
        std::vector<double> x(n, 0.0);
        for (std::size_t f = 0; f < audio.frames(); ++f) x[kPad + f] = audio(f, c);
        const std::vector<dsp::Complex> spectrum = dsp::rfft(x);
        std::vector<dsp::Complex> fine(n / 2 + edge + 1);
        for (std::size_t k = 0; k < fine.size(); ++k) {
            // Bin k of the fine rate: the samples' bin k below the Nyquist frequency, the
            // conjugate of bin n - k (the image) above it.
            const dsp::Complex bin = k <= n / 2 ? spectrum[k] : std::conj(spectrum[n - k]);
            const double from_nyquist = static_cast<double>(k) - static_cast<double>(n / 2);
            double share = from_nyquist <= -static_cast<double>(edge) ? 1.0 : 0.0;
            if (edge > 0 && std::abs(from_nyquist) < static_cast<double>(edge))
                share = 0.5 - 0.5 * std::sin(std::numbers::pi / 2.0 * from_nyquist / static_cast<double>(edge));
            if (edge == 0 && k == n / 2) share = 0.5;
            fine[k] = bin * share * static_cast<double>(kFactor);
        }
        for (double v : dsp::irfft(fine, n * kFactor)) peak = std::max(peak, std::abs(v));
    }
    return db(peak);
}

// Fixtures. Each fades in and out over 20 ms: the files' ends are no hard steps.
void fade(FloatBuffer& b, int rate) {
    const std::size_t ramp = static_cast<std::size_t>(rate / 50);
    for (std::size_t f = 0; f < ramp && f < b.frames(); ++f)
        for (std::size_t c = 0; c < b.channels(); ++c) {
            const auto g = static_cast<float>(f) / static_cast<float>(ramp);
            b(f, c) *= g;
            b(b.frames() - 1 - f, c) *= g;
        }
}

// Speech-like: a voiced vowel (140 Hz buzz through three formants) alternating with sibilant
// bursts (white noise tilted toward the high frequencies, full up to the Nyquist frequency).
FloatBuffer sibilant_voice(double seconds, int rate, unsigned seed) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    FloatBuffer b(n, 2);
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    const double pi = std::numbers::pi;
    double prev = 0.0;
    for (std::size_t f = 0; f < n; ++f) {
        const double t = static_cast<double>(f) / rate;
        const double cycle = std::fmod(t, 0.6);
        double voiced = 0.0;
        if (cycle < 0.4) {
            for (int h = 1; h * 140.0 < 0.45 * rate && h <= 60; ++h) {
                const double fh = h * 140.0;
                const double formants = std::exp(-std::pow((fh - 700.0) / 200.0, 2)) +
                                        0.6 * std::exp(-std::pow((fh - 1200.0) / 250.0, 2)) +
                                        0.3 * std::exp(-std::pow((fh - 2600.0) / 400.0, 2)) + 0.02;
                voiced += formants / h * std::sin(2 * pi * fh * t + h);
            }
            voiced *= 0.3 * std::sin(pi * cycle / 0.4);
        }
        const double w = white(rng);
        const double hiss = w - 0.9 * prev;  // rises toward the Nyquist frequency
        prev = w;
        const double burst = cycle >= 0.42 && cycle < 0.58 ? std::sin(pi * (cycle - 0.42) / 0.16) : 0.0;
        const double s = voiced + 0.25 * burst * hiss;
        b(f, 0) = static_cast<float>(s);
        b(f, 1) = static_cast<float>(0.9 * s);
    }
    fade(b, rate);
    return b;
}

// Tones high in the band, beating against one another, driven into the limiter: their peaks
// fall anywhere between the samples.
FloatBuffer high_tones(double seconds, int rate) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    FloatBuffer b(n, 2);
    const double pi = std::numbers::pi;
    const double tones[] = {0.30, 0.41, 0.455};  // of the rate
    for (std::size_t f = 0; f < n; ++f)
        for (std::size_t c = 0; c < 2; ++c) {
            double s = 0.0;
            for (std::size_t k = 0; k < 3; ++k)
                s += 0.4 * std::sin(2 * pi * tones[k] * static_cast<double>(f) + 0.7 * static_cast<double>(k + c));
            b(f, c) = static_cast<float>(s);
        }
    fade(b, rate);
    return b;
}

// Drums hard-clipped at full scale: kicks and noise snares driven into the clip.
FloatBuffer clipped_drums(double seconds, int rate) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    FloatBuffer b(n, 2);
    std::mt19937 rng(11);
    std::normal_distribution<double> white(0.0, 1.0);
    const double pi = std::numbers::pi;
    double rattle[2] = {0.0, 0.0};
    for (std::size_t f = 0; f < n; ++f) {
        const double t = static_cast<double>(f) / rate;
        const double beat = std::fmod(t, 0.5);
        const double off = std::fmod(t + 0.25, 0.5);
        const double kick =
            1.8 * std::exp(-beat * 18.0) * std::sin(2 * pi * (50.0 + 100.0 * std::exp(-beat * 30.0)) * beat);
        for (std::size_t c = 0; c < 2; ++c) {
            // The snare's rattle: noise through a gentle low-pass, as a drum's top end falls.
            rattle[c] += 0.5 * (white(rng) - rattle[c]);
            const double snare = 2.5 * std::exp(-off * 25.0) * rattle[c];
            b(f, c) = static_cast<float>(std::clamp(kick + snare, -1.0, 1.0));
        }
    }
    fade(b, rate);
    return b;
}

// The loudest of: what the route reported, libebur128, the reconstruction. dBTP each.
struct Reading {
    double reported_db, ebur128_db, reconstructed_db;
};

Reading read_written(const fs::path& path, double reported_linear) {
    const auto [audio, rate] = read_audio(path);
    return {db(reported_linear), ebur128_true_peak_db(audio, rate), reconstructed_peak_db(audio)};
}

struct Case {
    const char* name;
    int rate;
    std::function<FloatBuffer(int)> make;
    double ceiling_db;
    double target_lufs;
    /// When given, the take is matched to this reference instead of mastered with a chain.
    std::function<FloatBuffer(int)> reference;
};

void expect_under(const Reading& x, double ceiling_db, const char* route) {
    SCOPED_TRACE(route);
    EXPECT_LE(x.reported_db, ceiling_db);
    EXPECT_LE(x.ebur128_db, ceiling_db);
    EXPECT_LE(x.reconstructed_db, ceiling_db);
}

// Every route that writes a master keeps its true peak at or under the ceiling on libebur128's
// meter and on the reconstruction, and reports no peak above it: the full-buffer master and
// the streaming render of the chain analysis proposes (with the page's target and ceiling),
// and a reference match.
TEST(Ceiling, HoldsOnIndependentMetersForEveryRoute) {
    auto mono = [](FloatBuffer s) {
        FloatBuffer m(s.frames(), 1);
        for (std::size_t f = 0; f < s.frames(); ++f) m(f, 0) = s(f, 0);
        return m;
    };
    const Case cases[] = {
        {"sibilant voice", 44100, [](int r) { return sibilant_voice(1.2, r, 5); }, -1.0, -9.0, {}},
        {"sibilant voice, -0.5 dBTP", 44100, [](int r) { return sibilant_voice(1.2, r, 6); }, -0.5, -8.0, {}},
        {"mono sibilant voice", 44100, [&](int r) { return mono(sibilant_voice(1.2, r, 7)); }, -1.0, -9.0, {}},
        {"sibilant voice, 48 kHz", 48000, [](int r) { return sibilant_voice(1.2, r, 8); }, -1.0, -9.0, {}},
        {"sibilant voice, 96 kHz", 96000, [](int r) { return sibilant_voice(0.8, r, 9); }, -1.0, -9.0, {}},
        // Tones have little crest: a loud target drives them into the limiter.
        {"high tones", 44100, [](int r) { return high_tones(1.0, r); }, -1.0, -3.0, {}},
        {"high tones, 48 kHz", 48000, [](int r) { return high_tones(1.0, r); }, -0.5, -3.0, {}},
        {"clipped drums", 44100, [](int r) { return clipped_drums(1.5, r); }, -1.0, -9.0, {}},
        {"clipped drums, 96 kHz", 96000, [](int r) { return clipped_drums(1.0, r); }, -0.5, -8.0, {}},
        // A quiet voice matched to loud clipped drums: the match lifts it into the limiter.
        {"voice matched to clipped drums", 44100, [](int r) { return sibilant_voice(2.0, r, 10); },
         processors::REFERENCE_CEILING_DB, 0.0, [](int r) { return clipped_drums(2.0, r); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path source = dir / "take.wav";
        testing::write_float_wav(source, c.make(c.rate), c.rate);
        if (c.reference) {
            testing::write_float_wav(dir / "reference.wav", c.reference(c.rate), c.rate);
            const FloatBuffer matched = processors::match_reference(source, dir / "reference.wav", dir / "matched.wav");
            double largest = 0.0;
            for (float v : matched.samples()) largest = std::max(largest, static_cast<double>(std::abs(v)));
            expect_under(read_written(dir / "matched.wav", largest), c.ceiling_db, "reference match");
            continue;
        }
        // The chain analysis proposes, with the target and ceiling the page sets.
        Json report = analyzer::analyze_track(source);
        report["proposed"]["target_lufs"] = c.target_lufs;
        report["proposed"]["ceiling"] = c.ceiling_db;

        MasterOptions full;
        full.output_dir = dir / "full";
        full.write_ab = false;
        full.bit_depth = 24;
        const Json record = master_track(source, report, full).record;
        expect_under(read_written(record["output_path"].get<std::string>(), record["mastered_peak"].get<double>()),
                     c.ceiling_db, "full-buffer master");

        StreamingRenderOptions o;
        o.bit_depth = 24;
        const StreamingRenderResult rendered = render_streaming(source, report, dir / "rendered.wav", o);
        expect_under(read_written(dir / "rendered.wav", rendered.mastered.true_peak), c.ceiling_db, "render");
    }
}

}  // namespace
}  // namespace velmora
#endif
