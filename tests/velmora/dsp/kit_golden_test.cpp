// The music-analysis kit and the drum band envelopes against vectors written by
// scripts/golden/rhythm_kit.py (numpy/scipy, from the published definitions).

#include "velmora/analysis/drums.hpp"
#include "velmora/core/json.hpp"
#include "velmora/dsp/hpss.hpp"
#include "velmora/dsp/mel.hpp"
#include "velmora/dsp/onset.hpp"
#include "velmora/dsp/stft.hpp"
#include "velmora/dsp/tempogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <vector>

namespace dsp = velmora::dsp;

namespace {

// Checks the analysis kit against one JSON file that is parsed on first use and then shared by the
// tests. Each test takes its own object from it, which holds the parameters as well as the
// expected values, so settings are mostly read from the data and not repeated here. Long inputs
// are not stored: signal and clicks rebuild them from a few parameters, and their formulas must
// stay in step with the script that made the file. Tolerances differ from test to test, from 1e-12
// for filterbank sums to 1e-5 of the peak for the drum envelopes.
const velmora::Json& golden() {
    static const velmora::Json j = [] {
        std::ifstream in(std::string(TEST_DATA_DIR) + "/rhythm/kit_golden.json");
        return velmora::Json::parse(in);
    }();
    return j;
}

// The script's shared test signal, as 32-bit floats.
std::vector<float> signal(std::size_t n, double sr) {
    std::vector<float> x(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double i = static_cast<double>(k);
        // Only the 3100 Hz part is gated: full level for the first 40 samples of every 400, a
        // fifth of it for the rest. The two lower tones stay steady.
        const double gate = (k % 400) < 40 ? 1.0 : 0.2;
        // The sum is formed in double and narrowed once at the end; rounding each term to float
        // would give slightly different samples.
        x[k] = static_cast<float>(0.6 * std::sin(2 * std::numbers::pi * 55.0 * i / sr) +
                                  0.3 * std::sin(2 * std::numbers::pi * 1500.0 * i / sr + 0.3) +
                                  0.1 * std::sin(2 * std::numbers::pi * 3100.0 * i / sr) * gate);
    }
    return x;
}

// Each click is a 1000 Hz sine that decays by a factor e every 10 ms. Clicks are added, so tails
// that overlap accumulate, and the narrowing to float comes only after the last one.
std::vector<float> clicks(std::size_t n, double sr, const std::vector<double>& times) {
    std::vector<double> x(n, 0.0);
    for (double t0 : times) {
        // The start is cut down to a whole sample: 0.25 s at 22050 Hz is 5512.5 and becomes 5512.
        // Rounding instead would shift the click by a sample.
        const auto s = static_cast<std::size_t>(t0 * sr);
        // The bound on s + k trims the tail at the end of the signal, and a click that starts past
        // the end adds nothing.
        for (std::size_t k = 0; s + k < n; ++k)
            x[s + k] += std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(k) / sr) *
                        std::exp(-static_cast<double>(k) / (0.01 * sr));
    }
    return std::vector<float>(x.begin(), x.end());
}

// The JSON is indexed by frame and then row, while Spectrogram takes row and then frame. A failed
// ASSERT leaves only this helper, so the calling test goes on to its next statement.
void expect_matrix(const dsp::Spectrogram& got, const velmora::Json& want, double tol, const char* what) {
    ASSERT_EQ(got.frames, want.size()) << what;
    for (std::size_t t = 0; t < got.frames; ++t) {
        ASSERT_EQ(got.rows, want[t].size()) << what;
        for (std::size_t r = 0; r < got.rows; ++r)
            ASSERT_NEAR(got(r, t), want[t][r].get<double>(), tol) << what << " frame " << t << " row " << r;
    }
}

TEST(KitGolden, StftMagnitude) {
    const auto& g = golden()["stft"];
    const auto x = signal(g["n"], g["sr"]);
    expect_matrix(dsp::stft_magnitude(x, g["n_fft"], g["hop"]), g["magnitude"], 1e-9, "stft");
}

TEST(KitGolden, MelFilterbank) {
    const auto& g = golden()["mel"];
    const double sr = g["sr"];
    const auto bank = dsp::mel_filterbank(sr, g["n_fft"], g["n_mels"], 0.0, sr / 2.0);
    const auto& rows = g["first_last_sum_max"];
    ASSERT_EQ(bank.size(), rows.size());
    for (std::size_t m = 0; m < bank.size(); ++m) {
        const auto& f = bank[m];
        // Each stored row holds the first bin, last bin, sum and maximum. A negative first bin
        // marks a band that covers no bin at all, for which the filter must have no weights.
        if (rows[m][0].get<int>() < 0) {
            EXPECT_TRUE(f.weights.empty()) << m;
            continue;
        }
        EXPECT_EQ(f.first, rows[m][0].get<std::size_t>()) << m;
        // The stored last bin is inclusive, hence the - 1: four weights starting at bin 3 end at
        // bin 6.
        EXPECT_EQ(f.first + f.weights.size() - 1, rows[m][1].get<std::size_t>()) << m;
        double sum = 0.0, peak = 0.0;
        for (double w : f.weights) {
            sum += w;
            peak = std::max(peak, w);
        }
        EXPECT_NEAR(sum, rows[m][2].get<double>(), 1e-12) << m;
        EXPECT_NEAR(peak, rows[m][3].get<double>(), 1e-12) << m;
    }
}

TEST(KitGolden, OnsetStrength) {
    const auto& g = golden()["onset_strength"];
    const double sr = g["sr"];
    const auto y = clicks(static_cast<std::size_t>(g["seconds"].get<double>() * sr), sr, g["click_times"]);
    // The strings serve both as keys of the expected envelopes and as labels in failure messages.
    for (const auto& [name, agg] :
         {std::pair{"mean", dsp::Aggregate::mean}, std::pair{"median", dsp::Aggregate::median}}) {
        const auto env = dsp::onset_strength(y, sr, g["hop"], agg);
        const auto& want = g[name];
        // The length check is fatal because the loop below indexes want by positions in env.
        ASSERT_EQ(env.size(), want.size()) << name;
        for (std::size_t i = 0; i < env.size(); ++i)
            EXPECT_NEAR(env[i], want[i].get<double>(), 1e-6) << name << " " << i;
    }
}

TEST(KitGolden, PeakPicking) {
    const auto& g = golden()["peak_pick"];
    const auto x = g["x"].get<std::vector<double>>();
    const auto& p = g["params"];
    dsp::PeakPickParams params;
    params.pre_max = p["pre_max"];
    params.post_max = p["post_max"];
    params.pre_avg = p["pre_avg"];
    params.post_avg = p["post_avg"];
    params.delta = p["delta"];
    params.wait = p["wait"];
    EXPECT_EQ(dsp::peak_pick(x, params), g["peaks"].get<std::vector<std::size_t>>());
    const auto d = dsp::onset_peak_params(22050.0, 512);
    // The list must follow the order of the stored array, with wait last. delta is not a count, so
    // it is checked separately below.
    EXPECT_EQ((std::vector<std::size_t>{d.pre_max, d.post_max, d.pre_avg, d.post_avg, d.wait}),
              g["defaults_22050_512"].get<std::vector<std::size_t>>());
    EXPECT_EQ(d.delta, 0.07);
}

TEST(KitGolden, HarmonicPercussiveSeparation) {
    const auto& g = golden()["hpss"];
    const auto& S = g["S"];
    // The constructor takes rows first, so the size comes from S[0], one frame's rows, and then S,
    // the number of frames.
    dsp::Spectrogram spec(S[0].size(), S.size());
    for (std::size_t t = 0; t < spec.frames; ++t)
        for (std::size_t r = 0; r < spec.rows; ++r) spec(r, t) = S[t][r];
    const auto out = dsp::hpss(spec, g["kernel"], g["power"], g["margins"][0], g["margins"][1]);
    expect_matrix(out.harmonic, g["harmonic"], 1e-12, "harmonic");
    expect_matrix(out.percussive, g["percussive"], 1e-12, "percussive");
}

TEST(KitGolden, PredominantLocalPulse) {
    const auto& g = golden()["plp"];
    const auto env = g["env"].get<std::vector<double>>();
    const auto pulse = dsp::plp_from_envelope(env, g["sr"], g["hop"], g["win"]);
    const auto& want = g["pulse"];
    ASSERT_EQ(pulse.size(), want.size());
    // Values are checked without stopping, so one run shows every sample of the pulse that is off.
    for (std::size_t i = 0; i < pulse.size(); ++i) EXPECT_NEAR(pulse[i], want[i].get<double>(), 1e-9) << i;
}

TEST(KitGolden, DrumBandEnvelopes) {
    const auto& g = golden()["band_envelope"];
    const double sr = g["sr"];
    const auto x = signal(g["n"], sr);
    const std::size_t step = g["step"];
    for (std::size_t b = 0; b < g["bands"].size(); ++b) {
        const auto env = velmora::drums::detail::band_envelope(x, sr, g["bands"][b][0], g["bands"][b][1]);
        const auto& want = g["envelopes"][b];
        // Only every step-th sample is stored, starting at 0, so the count rounds up: 10 samples
        // at step 4 keep 0, 4 and 8, and (10 + 3) / 4 = 3.
        ASSERT_EQ((env.size() + step - 1) / step, want.size());
        // The tolerance is scaled by this band's own peak, so a quiet band is not judged by the
        // level of a loud one.
        double peak = 0.0;
        for (const auto& v : want) peak = std::max(peak, v.get<double>());
        // The same sections run in 32-bit floats: agreement to a 32-bit rounding margin.
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_NEAR(env[i * step], want[i].get<double>(), 1e-5 * peak) << "band " << b << " sample " << i * step;
    }
}

}  // namespace
