/*
 * Tests the separate steps behind the rhythm features on small inputs with results worked out by
 * hand: octave correction of a tempo, the tempogram it reads, the confidence of a beat grid, and
 * the pulse tempo used when that confidence is low. Most inputs are onset envelopes, where a tempo
 * corresponds to a lag of 60 * rate / (512 * BPM) frames. The last two tests go back to full audio
 * to check how the steps combine.
 */
#include "velmora/analysis/rhythm.hpp"
#include "velmora/analysis/synth.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/dsp/tempogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace rh = velmora::rhythm;
namespace ts = velmora::test_synth;
using velmora::rhythm::detail::beat_consistency_confidence;
using velmora::rhythm::detail::fix_octave_errors;
using velmora::rhythm::detail::summarize_local_tempi;
using velmora::rhythm::detail::tempogram_row_strength;

namespace {

constexpr double kSr = 44100.0;  // 120 BPM is 43.07 frames, 60 BPM 86.13 frames

// An onset envelope of `frames` frames with a spike every `period` frames.
std::vector<double> spikes(std::size_t frames, std::size_t period, double height = 1.0) {
    std::vector<double> env(frames, 0.0);
    // The first spike sits at frame 5, so neighbouring spikes are exactly one period apart. The
    // period must not be 0, or the loop would never end.
    for (std::size_t i = 5; i < frames; i += period) env[i] = height;
    return env;
}

TEST(OctaveCorrection, CandidatesAndTies) {
    struct Case {
        const char* name;
        double tempo;
        std::vector<double> env;
        double want;
    };
    // Periods of 26, 43 and 52 frames are about 199, 120 and 99 BPM. Tempi from 70 to 180 stay
    // even when the envelope favours another one. For 60 BPM with period 43, both lag 86 and lag
    // 43 line up spikes with spikes, and the faster tempo must win; for 200 BPM with period 26,
    // lags 26 and 52 both line up, and 200 must stay.
    const Case cases[] = {
        {"inside the window", 100.0, spikes(2000, 52), 100.0},
        {"70 is inside", 70.0, spikes(2000, 43), 70.0},
        {"180 is inside", 180.0, spikes(2000, 52), 180.0},
        {"60 on a tie keeps 60", 60.0, std::vector<double>(2000, 0.0), 60.0},
        {"60 on an empty envelope keeps 60", 60.0, {}, 60.0},
        {"0 stays 0", 0.0, spikes(2000, 43), 0.0},
        {"60 doubles when 120 is the pulse", 60.0, spikes(2000, 43), 120.0},
        {"200 stays when it is the pulse", 200.0, spikes(2000, 26), 200.0},
        {"200 halves when 100 is the pulse", 200.0, spikes(2000, 52), 100.0},
    };
    for (const auto& c : cases) EXPECT_EQ(fix_octave_errors(c.tempo, c.env, kSr), c.want) << c.name;
}

TEST(OctaveCorrection, RowStrengthEdges) {
    const auto env = spikes(1000, 42);
    EXPECT_EQ(tempogram_row_strength({}, 120.0, kSr), 0.0);
    EXPECT_EQ(tempogram_row_strength(env, 0.0, kSr), 0.0);
    EXPECT_EQ(tempogram_row_strength(env, -10.0, kSr), 0.0);
    EXPECT_EQ(tempogram_row_strength(env, 1e6, kSr), 0.0);  // lag rounds to 0
    EXPECT_EQ(tempogram_row_strength(env, 5.0, kSr), 0.0);  // lag 1034, beyond 384 rows
    // At 21760 Hz, 60 BPM is exactly 42.5 frames: the lag rounds to the even 42.
    const double sr = 512.0 * 42.5;
    const auto tg = velmora::dsp::autocorrelation_tempogram(env);
    double row42 = 0.0;
    // The expected strength is the mean of one lag row over all frames.
    for (std::size_t t = 0; t < tg.frames; ++t) row42 += tg(42, t);
    row42 /= static_cast<double>(tg.frames);
    // Makes sure the comparison below is not merely zero against zero. The spikes are 42 frames
    // apart, so rounding the lag up to 43 would read a different row.
    EXPECT_GT(row42, 0.1);
    EXPECT_DOUBLE_EQ(tempogram_row_strength(env, 60.0, sr), row42);
}

TEST(Tempogram, ColumnsMatchDirectAutocorrelation) {
    // Independent check of one column: direct sums over the ramp-padded, windowed envelope.
    std::vector<double> env(40);
    ts::Noise noise(3);
    for (auto& v : env) v = std::fabs(noise.next());
    const std::size_t win = 16, pad = win / 2;
    const auto tg = velmora::dsp::autocorrelation_tempogram(env, win);
    ASSERT_EQ(tg.rows, win);
    ASSERT_EQ(tg.frames, env.size());
    // Columns 0 and 3 reach into the padding before the envelope, 20 lies wholly inside, and 39
    // runs past the end.
    for (std::size_t t : {0u, 3u, 20u, 39u}) {
        std::vector<double> seg(win);
        for (std::size_t k = 0; k < win; ++k) {
            // Signed arithmetic is needed because the window is centred on t: at t = 0 and k = 0
            // the index is -8.
            const long long i = static_cast<long long>(t + k) - static_cast<long long>(pad);
            double v;
            // Outside the envelope the edge value ramps linearly to zero. On the left, index -1
            // gives 7/8 of the first value and index -8 gives 0; on the right, index 40 gives 7/8
            // of the last value.
            if (i < 0)
                v = env.front() * static_cast<double>(i + static_cast<long long>(pad)) / pad;
            else if (i >= static_cast<long long>(env.size()))
                v = env.back() * static_cast<double>(pad - 1 - (static_cast<std::size_t>(i) - env.size())) / pad;
            else
                v = env[static_cast<std::size_t>(i)];
            // A periodic Hann window: it divides by win, not win - 1, so it is 0 at k = 0 and 1 at
            // k = 8.
            seg[k] = v * (0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(k) / win));
        }
        std::vector<double> ac(win, 0.0);
        for (std::size_t l = 0; l < win; ++l)
            for (std::size_t k = 0; k + l < win; ++k) ac[l] += seg[k] * seg[k + l];
        // Each column is scaled by its own lag-0 energy, so row 0 is 1.
        for (std::size_t l = 0; l < win; ++l) EXPECT_NEAR(tg(l, t), ac[l] / ac[0], 1e-12) << t << " " << l;
    }
}

TEST(BeatConsistency, Cases) {
    // Envelope: median 1.0, value 4.0 at the beat frames (peak ratio (4/1 - 1)/6 = 0.5).
    std::vector<double> env(100, 1.0);
    // Five raised frames out of 100 leave the median at 1.0.
    for (std::size_t b : {10u, 30u, 50u, 70u, 90u}) env[b] = 4.0;
    std::vector<double> sparse(100, 0.0);  // median 0 is replaced by 1e-9: ratio clamps to 1
    for (std::size_t b : {10u, 30u, 50u}) sparse[b] = 1.0;
    struct Case {
        const char* name;
        std::vector<std::size_t> beats;
        std::vector<double> env;
        double want;
    };
    // The scored cases vary one factor at a time: even beats have perfect regularity, so 0.5 is
    // the peak ratio alone, and the sparse envelope has ratio 1, so 1/3 is the regularity alone.
    // Beats 10, 30 and 70 have gaps 20 and 40, with mean 30 and deviation 10, hence the cov of
    // 1/3.
    const Case cases[] = {
        {"two beats", {10, 30}, env, 0.0},
        {"empty envelope", {1, 2, 3}, {}, 0.0},
        {"silent envelope", {10, 30, 50}, std::vector<double>(100, 0.0), 0.0},
        {"even beats: the clamped peak ratio", {10, 30, 50, 70, 90}, env, 0.5},
        {"median zero, even beats", {10, 30, 50}, sparse, 1.0},
        {"uneven: cov 1/3 gives regularity 1/3", {10, 30, 70}, sparse, 1.0 / 3.0},
        {"repeated frame: no interval", {30, 30, 30}, env, 0.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(beat_consistency_confidence(c.beats, c.env), c.want, 1e-12) << c.name;
}

TEST(PulseFallback, LocalTempoSummary) {
    struct Case {
        std::vector<double> tempi;
        double tempo;
        bool varying;
    };
    // The tempo is the median: 90, 128 and 129 give 128, where the mean would be about 115.7, and
    // an even count averages the middle two. A spread of exactly 10 BPM still counts as steady.
    const Case cases[] = {
        {{}, 0.0, false},
        {{110.0, 130.0}, 120.0, false},  // spread exactly 10 BPM
        {{100.0, 130.0}, 115.0, true},   // spread 15 BPM
        {{90.0, 128.0, 129.0}, 128.0, true},
        {{127.0, 128.0, 129.0}, 128.0, false},
    };
    for (const auto& c : cases) {
        const auto p = summarize_local_tempi(c.tempi);
        EXPECT_EQ(p.tempo, c.tempo);
        EXPECT_EQ(p.varying, c.varying);
    }
}

TEST(PulseFallback, FollowsAClickTrack) {
    const auto y = ts::click_track(128.0, 20.0, kSr);
    const auto p = rh::detail::plp_fallback(y, kSr);
    EXPECT_NEAR(p.tempo, 128.0, 2.0);
    EXPECT_FALSE(p.varying);
    EXPECT_EQ(rh::detail::plp_fallback(std::vector<float>(20 * 44100, 0.0f), kSr).tempo, 0.0);
}

TEST(RhythmFeatures, TwoOnsetsOnlyHaveNoRegularity) {
    std::vector<float> y(static_cast<std::size_t>(10 * kSr), 0.0f);
    ts::Noise noise(1);
    ts::add_hit(y, kSr, static_cast<std::size_t>(3 * kSr), ts::Hit::snare, 0.8, noise);
    ts::add_hit(y, kSr, static_cast<std::size_t>(6 * kSr), ts::Hit::snare, 0.8, noise);
    const auto f = rh::extract_rhythm_features(y, kSr);
    // Two hits in 10 s are 0.2 onsets per second. They leave a single interval, which cannot show
    // regularity, so that field must be 0 rather than perfect.
    EXPECT_EQ(f.onset_density, 0.2);
    EXPECT_EQ(f.rhythm_regularity, 0.0);
}

TEST(RhythmFeatures, LowConfidenceReportsThePulseTempo) {
    // Noise whose level jumps at random every 20..120 ms: onsets everywhere, none standing
    // out, so the beat grid earns little confidence and the pulse decides.
    std::vector<float> y(static_cast<std::size_t>(20 * kSr), 0.0f);
    ts::Noise noise(11);
    std::size_t i = 0;
    // The inner loop advances i as well, and each stretch is at least 882 samples long, so the
    // outer loop always moves on. Its own bound on i cuts the last stretch at the end of the
    // buffer.
    while (i < y.size()) {
        const double level = 0.05 + 0.3 * std::fabs(noise.next());
        const auto len = static_cast<std::size_t>((0.02 + 0.1 * std::fabs(noise.next())) * kSr);
        for (std::size_t k = 0; k < len && i < y.size(); ++k, ++i) y[i] = static_cast<float>(level * noise.next());
    }
    const auto f = rh::extract_rhythm_features(y, kSr);
    // A precondition, not the result under test: at 0.4 or more the pulse tempo would not be
    // expected to decide, and the comparisons below would mean nothing.
    ASSERT_LT(f.tempo_confidence, 0.4);
    const auto p = rh::detail::plp_fallback(y, kSr);
    // Rules out the zero tempo that the pulse estimate gives for silence.
    ASSERT_GT(p.tempo, 0.0);
    // The reported tempo is the pulse tempo rounded to one decimal, and the varying flag must come
    // from the same estimate.
    EXPECT_EQ(f.bpm, velmora::numfmt::round_to(p.tempo, 1));
    EXPECT_EQ(f.tempo_varying, p.varying);
}

}  // namespace
