#include "velmora/analysis/drums.hpp"

#include "velmora/analysis/synth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace dr = velmora::drums;
namespace dd = velmora::drums::detail;
namespace ts = velmora::test_synth;

namespace {

constexpr double kSr = 44100.0;

velmora::rhythm::RhythmFeatures rhythm_with(double confidence, double density) {
    velmora::rhythm::RhythmFeatures r;
    r.bpm = 128.0;
    r.tempo_confidence = confidence;
    r.onset_density = density;
    return r;
}

// Times of `eighths` (0..7 within each bar) over `seconds` at `bpm`.
std::vector<double> hit_times(double bpm, double seconds, std::vector<int> eighths) {
    std::vector<double> out;
    const double eighth = 30.0 / bpm;
    for (int bar = 0; bar * 8 * eighth < seconds; ++bar)
        for (int e : eighths) {
            const double t = (bar * 8 + e) * eighth;
            if (t < seconds) out.push_back(t);
        }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<double> beat_grid(double bpm, double seconds) { return hit_times(bpm, seconds, {0, 2, 4, 6}); }

// Kick on 1 and 3 (slow attack), claps on 2 and 4, metallic hats on every eighth.
std::vector<float> kit_groove(double bpm, double seconds) {
    std::vector<ts::Step> bar;
    for (int e = 0; e < 8; ++e) bar.push_back({ts::Hit::metal_hat, e, 0.25});
    bar.push_back({ts::Hit::kick, 0, 0.8, 0.004});
    bar.push_back({ts::Hit::kick, 4, 0.8, 0.004});
    bar.push_back({ts::Hit::clap, 2, 0.5});
    bar.push_back({ts::Hit::clap, 6, 0.5});
    return ts::pattern(bpm, seconds, kSr, bar);
}

bool all_nan_but_crest_and_ownership(const dr::BandFeatures& b) {
    return std::isnan(b.onset_density) && std::isnan(b.median_onset_db) && std::isnan(b.onset_centroid_hz) &&
           std::isfinite(b.crest_db) && std::isfinite(b.peak_ownership);
}

TEST(DrumFeatures, LabeledGroove) {
    const double bpm = 128.0, secs = 20.0;
    const auto y = kit_groove(bpm, secs);
    const auto grid = beat_grid(bpm, secs);
    const auto d = dr::extract_drum_features(y, kSr, rhythm_with(0.9, 4.0), grid);
    EXPECT_EQ(d.tier, dr::Tier::labeled);
    EXPECT_STREQ(dr::tier_text(d.tier), "labeled");
    EXPECT_TRUE(d.kick_present);
    EXPECT_TRUE(d.clap_present);
    EXPECT_TRUE(d.hat_present);
    EXPECT_EQ(d.peaks_sampled, 100);
    // Kicks twice a bar, claps twice a bar (the first kick at 0 s has no rise before it).
    const double per_bar = bpm / 60.0 / 4.0 * 2.0;
    EXPECT_NEAR(d.lf.onset_density, per_bar, 0.1 * per_bar);
    EXPECT_NEAR(d.mid.onset_density, per_bar, 0.1 * per_bar);
    // Centroids sit where each sound has its energy.
    EXPECT_GT(d.lf.onset_centroid_hz, 45.0);
    EXPECT_LT(d.lf.onset_centroid_hz, 115.0);
    EXPECT_GT(d.mid.onset_centroid_hz, 1200.0);
    EXPECT_LT(d.mid.onset_centroid_hz, 3500.0);
    EXPECT_GT(d.hf.onset_centroid_hz, 7000.0);
    EXPECT_LT(d.hf.onset_centroid_hz, 13000.0);
    // The kick owns the loudest peaks; shares add up to one.
    double total = 0.0;
    for (std::size_t b = 0; b < 4; ++b) total += d.band(b).peak_ownership;
    EXPECT_NEAR(total, 1.0, 1e-12);
    EXPECT_GT(d.lf.peak_ownership, 0.5);
    for (std::size_t b = 0; b < 4; ++b) {
        EXPECT_GT(d.band(b).crest_db, 0.0) << b;
        EXPECT_TRUE(std::isfinite(d.band(b).median_onset_db)) << b;
    }
    EXPECT_GT(d.lf.median_onset_db, d.hf.median_onset_db);
}

TEST(DrumFeatures, OnsetsMatchTheHitsPerBand) {
    const double bpm = 128.0, secs = 12.0;
    const auto y = kit_groove(bpm, secs);
    auto grid = beat_grid(bpm, secs);
    const auto perc = dd::decimated_percussive_spectrum(y, kSr);
    const auto mag = dd::full_magnitude(y, kSr);
    const auto lf = dd::low_band_onsets(perc, 30.0, 120.0, &grid);
    ASSERT_EQ(lf.times.size(), lf.strengths.size());
    // The kick at 0 s has nothing before it to rise from.
    auto kicks = hit_times(bpm, secs, {0, 4});
    kicks.erase(kicks.begin());
    const auto s_lf = dr::score_onsets(lf.times, kicks);
    EXPECT_GE(s_lf.f1, 0.9) << s_lf.precision << " " << s_lf.recall;

    const auto mid = dd::high_band_onsets(mag, kSr, 1000.0, 4000.0, lf, true);
    const auto s_mid = dr::score_onsets(mid, hit_times(bpm, secs, {2, 6}));
    EXPECT_GE(s_mid.f1, 0.9) << s_mid.precision << " " << s_mid.recall;

    // Hats that coincide with a kick are taken for kick bleed; the others are found.
    const auto hf = dd::high_band_onsets(mag, kSr, 6000.0, 16000.0, lf, true);
    auto hats = hit_times(bpm, secs, {1, 2, 3, 5, 6, 7});
    hats.erase(hats.begin());  // 0.23 s: too close to the start for a frame of history
    const auto s_hf = dr::score_onsets(hf, hats);
    EXPECT_GE(s_hf.recall, 0.9);
    EXPECT_GE(s_hf.precision, 0.8);

    // With no grid at all every low-band onset stays; off-grid ones are dropped with a grid.
    const std::vector<double> off_grid{0.1, 0.2};
    EXPECT_GE(dd::low_band_onsets(perc, 30.0, 120.0, nullptr).times.size(), lf.times.size());
    EXPECT_TRUE(dd::low_band_onsets(perc, 30.0, 120.0, &off_grid).times.empty());
}

TEST(DrumFeatures, WithoutClapsMidHasNoOnsets) {
    // Four-on-the-floor kick and off-beat metallic hats: nothing in 1..4 kHz. The groove starts
    // after 0.5 s so that the first kick has silence before it, and fades out over the last
    // 0.5 s (a kick cut off by the end of the track would be a broadband click).
    const double bpm = 124.0, secs = 16.0;
    std::vector<ts::Step> bar;
    for (int e : {0, 2, 4, 6}) bar.push_back({ts::Hit::kick, e, 0.8, 0.004});
    for (int e : {1, 3, 5, 7}) bar.push_back({ts::Hit::metal_hat, e, 0.25});
    auto y = ts::pattern(bpm, secs, kSr, bar, 7, 0.5);
    const auto fade = static_cast<std::size_t>(0.5 * kSr);
    for (std::size_t i = 0; i < fade; ++i)
        y[y.size() - fade + i] *=
            static_cast<float>(0.5 + 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / fade));
    const auto d = dr::extract_drum_features(y, kSr, rhythm_with(0.8, 4.0), std::nullopt);
    EXPECT_EQ(d.tier, dr::Tier::labeled);
    EXPECT_EQ(d.mid.onset_density, 0.0);
    EXPECT_TRUE(std::isnan(d.mid.median_onset_db));
    EXPECT_TRUE(std::isnan(d.mid.onset_centroid_hz));
    EXPECT_FALSE(d.clap_present);
    EXPECT_TRUE(d.kick_present);
    EXPECT_TRUE(d.hat_present);
    EXPECT_NEAR(d.hf.onset_density, bpm / 60.0, 0.1 * bpm / 60.0);
}

TEST(DrumFeatures, KickPresenceNeedsFourOnsets) {
    for (int kicks : {3, 4}) {
        std::vector<float> y(static_cast<std::size_t>(10 * kSr), 0.0f);
        ts::Noise noise(5);
        for (int k = 1; k <= kicks; ++k)
            ts::add_hit(y, kSr, static_cast<std::size_t>(k * 1.5 * kSr), ts::Hit::kick, 0.8, noise, 0.004);
        std::vector<double> grid;
        for (int k = 1; k <= 6; ++k) grid.push_back(k * 1.5);
        const auto d = dr::extract_drum_features(y, kSr, rhythm_with(0.9, 1.0), grid);
        EXPECT_EQ(d.lf.onset_density * 10.0, kicks);
        EXPECT_EQ(d.kick_present, kicks == 4) << kicks;
    }
}

TEST(DrumFeatures, SideChainDucking) {
    // A 200 Hz pad under a four-on-the-floor kick, pulled down after each kick or left alone.
    const double bpm = 120.0, secs = 12.0;
    for (bool ducked : {false, true}) {
        std::vector<ts::Step> bar;
        for (int e : {0, 2, 4, 6}) bar.push_back({ts::Hit::kick, e, 0.8, 0.004});
        auto y = ts::pattern(bpm, secs, kSr, bar);
        const double beat = 60.0 / bpm;
        for (std::size_t i = 0; i < y.size(); ++i) {
            const double t = static_cast<double>(i) / kSr;
            const double since = std::fmod(t, beat);
            const double gain = ducked ? 1.0 - 0.8 * std::exp(-since / 0.1) : 1.0;
            y[i] += static_cast<float>(0.3 * gain * std::sin(2.0 * std::numbers::pi * 200.0 * t));
        }
        const auto d = dr::extract_drum_features(y, kSr, rhythm_with(0.9, 2.0), beat_grid(bpm, secs));
        if (ducked) {
            EXPECT_LT(d.duck_depth_db, -6.0);
            EXPECT_TRUE(d.sidechained);
        } else {
            EXPECT_GT(d.duck_depth_db, -2.0);
            EXPECT_FALSE(d.sidechained);
        }
    }
}

TEST(DrumFeatures, UnlabeledTier) {
    const auto y = kit_groove(128.0, 10.0);
    const auto d = dr::extract_drum_features(y, kSr, rhythm_with(0.39, 4.0), std::nullopt);
    EXPECT_EQ(d.tier, dr::Tier::unlabeled);
    for (std::size_t b = 0; b < 4; ++b) EXPECT_TRUE(all_nan_but_crest_and_ownership(d.band(b))) << b;
    EXPECT_GT(d.lf.crest_db, 0.0);
    EXPECT_EQ(d.duck_depth_db, 0.0);
    EXPECT_FALSE(d.sidechained || d.kick_present || d.clap_present || d.hat_present);
    EXPECT_EQ(d.peaks_sampled, 100);
}

TEST(DrumFeatures, SkippedTracks) {
    const auto groove = kit_groove(128.0, 10.0);
    struct Case {
        const char* name;
        std::vector<float> y;
        double sr;
        velmora::rhythm::RhythmFeatures rhythm;
    };
    const Case cases[] = {
        {"7.9 s", kit_groove(128.0, 7.9), kSr, rhythm_with(0.9, 4.0)},
        {"silent", std::vector<float>(static_cast<std::size_t>(10 * kSr), 0.0f), kSr, rhythm_with(0.9, 4.0)},
        {"sparse onsets", groove, kSr, rhythm_with(0.9, 0.49)},
        {"rate zero", groove, 0.0, rhythm_with(0.9, 4.0)},
        {"rate not a number", groove, std::nan(""), rhythm_with(0.9, 4.0)},
    };
    for (const auto& c : cases) {
        const auto d = dr::extract_drum_features(c.y, c.sr, c.rhythm, std::nullopt);
        EXPECT_EQ(d, dr::ZERO_FEATURES) << c.name;
        EXPECT_STREQ(dr::tier_text(d.tier), "skipped") << c.name;
    }
    // Channels are averaged first: a stereo copy measures like its mono.
    velmora::FloatBuffer stereo(groove.size(), 2);
    for (std::size_t i = 0; i < groove.size(); ++i) stereo(i, 0) = stereo(i, 1) = groove[i];
    const auto a = dr::extract_drum_features(stereo, kSr, rhythm_with(0.39, 4.0), std::nullopt);
    const auto b = dr::extract_drum_features(groove, kSr, rhythm_with(0.39, 4.0), std::nullopt);
    EXPECT_EQ(a.lf.crest_db, b.lf.crest_db);
    EXPECT_EQ(a.hf.peak_ownership, b.hf.peak_ownership);
}

TEST(DrumFeatures, FlatJsonForm) {
    EXPECT_EQ(dr::to_json(dr::ZERO_FEATURES).dump(),
              R"({"lf":{"onset_density":0.0,"median_onset_db":0.0,"crest_db":0.0,"peak_ownership":0.0,)"
              R"("onset_centroid_hz":0.0},"lm":{"onset_density":0.0,"median_onset_db":0.0,"crest_db":0.0,)"
              R"("peak_ownership":0.0,"onset_centroid_hz":0.0},"mid":{"onset_density":0.0,"median_onset_db":0.0,)"
              R"("crest_db":0.0,"peak_ownership":0.0,"onset_centroid_hz":0.0},"hf":{"onset_density":0.0,)"
              R"("median_onset_db":0.0,"crest_db":0.0,"peak_ownership":0.0,"onset_centroid_hz":0.0},)"
              R"("duck_depth_db":0.0,"sidechained":false,"tier":"skipped","kick_present":false,)"
              R"("clap_present":false,"hat_present":false,"peaks_sampled":0})");
    dr::DrumFeatures d;
    d.tier = dr::Tier::unlabeled;
    d.mid.onset_density = std::nan("");
    d.peaks_sampled = 120;
    const auto j = dr::to_json(d);
    EXPECT_EQ(
        j["mid"].dump(),
        R"({"onset_density":null,"median_onset_db":0.0,"crest_db":0.0,"peak_ownership":0.0,"onset_centroid_hz":0.0})");
    EXPECT_EQ(j["tier"], "unlabeled");
    EXPECT_TRUE(j["peaks_sampled"].is_number_integer());
}

TEST(DrumSteps, DerivedSizes) {
    struct Case {
        double sr;
        std::size_t hop, factor, dec_hop, width;
    };
    const Case cases[] = {
        {44100.0, 512, 16, 32, 44},
        {48000.0, 557, 17, 33, 48},
        {2000.0, 23, 1, 23, 3},
        {96000.0, 1115, 34, 33, 96},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dd::full_hop(c.sr), c.hop) << c.sr;
        EXPECT_EQ(dd::decimation_factor(c.sr), c.factor) << c.sr;
        EXPECT_EQ(dd::decimated_hop(c.sr), c.dec_hop) << c.sr;
        EXPECT_EQ(dd::smoothing_width(c.sr), c.width) << c.sr;
    }
    const std::pair<double, std::size_t> counts[] = {{0.0, 100},    {8.0, 100},     {59.9, 119},
                                                     {600.0, 1200}, {1000.0, 2000}, {5000.0, 2000}};
    for (const auto& [secs, want] : counts) EXPECT_EQ(dd::peak_count_for(secs), want) << secs;
}

TEST(DrumSteps, BandEnvelope) {
    // A 60 Hz tone lands in the kick band and hardly in the hat band.
    std::vector<float> tone(static_cast<std::size_t>(kSr));
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 60.0 * static_cast<double>(i) / kSr));
    const auto lf = dd::band_envelope(tone, kSr, 30.0, 120.0);
    const auto hf = dd::band_envelope(tone, kSr, 6000.0, 16000.0);
    ASSERT_EQ(lf.size(), tone.size());
    double lf_mean = 0.0, hf_mean = 0.0;
    for (std::size_t i = tone.size() / 2; i < tone.size(); ++i) {
        lf_mean += lf[i];
        hf_mean += hf[i];
    }
    // Rectified sine: mean 2/pi of the amplitude.
    EXPECT_NEAR(lf_mean / (tone.size() / 2), 0.5 * 2.0 / std::numbers::pi, 0.02);
    EXPECT_LT(hf_mean / (tone.size() / 2), 1e-4);

    EXPECT_TRUE(dd::band_envelope({}, kSr, 30.0, 120.0).empty());
    // At 8 kHz the hat band starts above the limited top (0.99 * 4 kHz): all zeros.
    const auto none = dd::band_envelope(tone, 8000.0, 6000.0, 16000.0);
    ASSERT_EQ(none.size(), tone.size());
    for (float v : none) ASSERT_EQ(v, 0.0f);
}

TEST(DrumSteps, MovingAverageWindowAndCrest) {
    // An impulse through a wide band: the envelope's support shows the centred window.
    std::vector<float> impulse(4000, 0.0f);
    impulse[2000] = 1.0f;
    const auto env = dd::band_envelope(impulse, 8000.0, 30.0, 3000.0);
    // w = max(3, 8) = 8 holds 4 samples before each position and 3 after it, so the first
    // non-zero value comes 3 samples before the impulse.
    std::size_t first = 0;
    while (first < env.size() && env[first] == 0.0f) ++first;
    EXPECT_EQ(first, 1997u);

    EXPECT_EQ(dd::crest_db({}), 0.0);
    EXPECT_EQ(dd::crest_db({0.0f, 0.0f}), 0.0);
    EXPECT_NEAR(dd::crest_db({1.0f, 1.0f, 1.0f, 1.0f}), 0.0, 1e-12);
    EXPECT_NEAR(dd::crest_db({2.0f, 0.0f, 0.0f, 0.0f}), 20.0 * std::log10(2.0), 1e-12);
}

TEST(DrumSteps, PeakOwnership) {
    // 1 s at 1 kHz: target 100 peaks, guard 10 samples, half-window 5.
    const double sr = 1000.0;
    std::vector<float> flat(1000, 1.0f);
    dd::Envelopes envs;
    for (auto& e : envs) e.assign(1000, 0.0f);
    // Equal samples are taken in order, every 11th (a peak blocks [p - 9, p + 10]).
    auto zero = dd::peak_ownership(flat, sr, envs);
    EXPECT_EQ(zero.peaks_sampled, 91);
    EXPECT_EQ(zero.shares[dr::LF], 1.0);  // equal sums: the earlier band
    for (std::size_t i = 0; i < 500; ++i) envs[dr::MID][i] = 1.0f;
    for (std::size_t i = 500; i < 1000; ++i) envs[dr::HF][i] = 1.0f;
    const auto split = dd::peak_ownership(flat, sr, envs);
    EXPECT_DOUBLE_EQ(split.shares[dr::MID], 46.0 / 91.0);  // peaks 0, 11, ..., 495
    EXPECT_DOUBLE_EQ(split.shares[dr::HF], 45.0 / 91.0);
    EXPECT_EQ(split.shares[dr::LF], 0.0);
    // The loudest sample is taken first, wherever it is.
    std::vector<float> spikes(1000, 0.0f);
    spikes[700] = 1.0f;
    const auto one = dd::peak_ownership(spikes, sr, envs);
    EXPECT_EQ(one.peaks_sampled, 91);
    EXPECT_TRUE(dd::peak_ownership({}, sr, envs).peaks_sampled == 0);
}

TEST(DrumSteps, KickBleedExclusion) {
    dd::TimedOnsets kicks;
    kicks.times = {0.0, 1.0};
    kicks.strengths = {2.0, 0.4};
    struct Case {
        const char* name;
        std::vector<double> onsets;
        bool with_strengths;
        std::vector<double> kept;
    };
    const Case cases[] = {
        {"exactly 0.025 s from a gating kick is removed", {0.025, 0.03, 0.5}, true, {0.03, 0.5}},
        {"weak kicks do not gate", {1.0, 1.01}, true, {1.0, 1.01}},
        {"plain kick times all gate", {1.0, 1.01, 1.2}, false, {1.2}},
        {"no onsets", {}, true, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(dd::exclude_kick_bleed(c.onsets, kicks, c.with_strengths), c.kept) << c.name;
    dd::TimedOnsets weak;
    weak.times = {0.5};
    weak.strengths = {0.1};
    EXPECT_EQ(dd::exclude_kick_bleed({0.5, 0.7}, weak, true), (std::vector<double>{0.5, 0.7}));
    EXPECT_EQ(dd::exclude_kick_bleed({0.5}, dd::TimedOnsets{}, false), (std::vector<double>{0.5}));
}

TEST(DrumSteps, DuckDepth) {
    const double sr = 1000.0;  // windows: 50 samples before, 20..60 after
    std::vector<float> env(1000, 1.0f);
    for (std::size_t i = 520; i < 560; ++i) env[i] = 0.5f;
    struct Case {
        const char* name;
        std::vector<double> kicks;
        double want;
    };
    const Case cases[] = {
        {"no kicks", {}, 0.0},
        {"kick at 0: nothing before", {0.0}, 0.0},
        {"kick at the end: nothing after", {0.99}, 0.0},
        {"halved after the kick", {0.5}, 20.0 * std::log10(0.5)},
        {"median of three", {0.2, 0.5, 0.7}, 0.0},
        {"median of two", {0.2, 0.5}, 10.0 * std::log10(0.5)},
    };
    for (const auto& c : cases) EXPECT_NEAR(dd::duck_depth_db(c.kicks, env, sr), c.want, 1e-9) << c.name;
    std::vector<float> silent_before(1000, 0.0f);
    for (std::size_t i = 500; i < 1000; ++i) silent_before[i] = 1.0f;
    EXPECT_EQ(dd::duck_depth_db({0.5}, silent_before, sr), 0.0);
}

TEST(DrumSteps, BandFeaturesEdges) {
    const double sr = 1000.0;
    std::vector<float> env(1000, 0.0f);
    env[100] = 0.5f;
    env[300] = 0.25f;
    const velmora::dsp::Spectrogram no_mag;
    const auto f = dd::band_features(std::vector<double>{0.1, 0.29, 2.0}, 0.25, env, no_mag, sr, 10.0, 30.0, 120.0);
    EXPECT_DOUBLE_EQ(f.onset_density, 0.3);
    // Levels 0.5 (0.1 s) and 0.25 (0.29 s: its 20 ms span reaches 0.3 s); 2.0 s has none.
    EXPECT_DOUBLE_EQ(f.median_onset_db, 20.0 * std::log10(0.375));
    EXPECT_TRUE(std::isnan(f.onset_centroid_hz));  // no spectrum frames
    EXPECT_EQ(f.peak_ownership, 0.25);
    const auto empty = dd::band_features(std::vector<double>{}, 0.0, env, no_mag, sr, 10.0, 30.0, 120.0);
    EXPECT_EQ(empty.onset_density, 0.0);
    EXPECT_TRUE(std::isnan(empty.median_onset_db));
    EXPECT_TRUE(std::isnan(empty.onset_centroid_hz));
    EXPECT_EQ(dd::band_features(std::vector<double>{0.1}, 0.0, env, no_mag, sr, 0.0, 30.0, 120.0).onset_density, 0.0);
}

TEST(DrumSteps, OnsetCentroid) {
    // Two frames of a 2048-point spectrum at 2048 Hz: bin k is k Hz; hop 24 at that rate.
    velmora::dsp::Spectrogram mag(1025, 4);
    mag(100, 0) = 1.0;
    mag(200, 1) = 3.0;
    mag(300, 3) = 5.0;
    const double sr = 2048.0;
    const std::size_t hop = dd::full_hop(sr);
    const auto at = [&](std::size_t frame) { return (static_cast<double>(frame * hop) + 0.5) / sr; };
    EXPECT_DOUBLE_EQ(dd::onset_centroid_hz(mag, sr, 50.0, 400.0, {at(0), at(1)}), (100.0 + 600.0) / 4.0);
    EXPECT_DOUBLE_EQ(dd::onset_centroid_hz(mag, sr, 50.0, 400.0, {at(1), at(1)}), 200.0);  // repeats count
    EXPECT_TRUE(std::isnan(dd::onset_centroid_hz(mag, sr, 50.0, 400.0, {})));
    EXPECT_TRUE(std::isnan(dd::onset_centroid_hz(mag, sr, 50.0, 400.0, {at(2)})));     // silent frame
    EXPECT_TRUE(std::isnan(dd::onset_centroid_hz(mag, sr, 50.0, 400.0, {at(9)})));     // beyond the frames
    EXPECT_TRUE(std::isnan(dd::onset_centroid_hz(mag, sr, 1500.0, 1600.0, {at(0)})));  // no bins (> sr/2)
}

TEST(OnsetScoring, Cases) {
    struct Case {
        const char* name;
        std::vector<double> detected, reference;
        double precision, recall;
    };
    const Case cases[] = {
        {"two detections near one reference: one hit, one false", {1.0, 1.02}, {1.01}, 0.5, 1.0},
        {"tolerance is inclusive", {0.05}, {0.0}, 1.0, 1.0},
        {"beyond tolerance", {0.0625}, {0.0}, 0.0, 0.0},
        {"first free reference in reference order", {1.0, 1.04}, {1.04, 1.0}, 1.0, 1.0},
        {"nothing detected", {}, {1.0, 2.0}, 0.0, 0.0},
        {"nothing to find", {1.0}, {}, 0.0, 0.0},
        {"both empty", {}, {}, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        const auto s = dr::score_onsets(c.detected, c.reference);
        EXPECT_DOUBLE_EQ(s.precision, c.precision) << c.name;
        EXPECT_DOUBLE_EQ(s.recall, c.recall) << c.name;
        const double f1 = c.precision + c.recall > 0 ? 2 * c.precision * c.recall / (c.precision + c.recall) : 0.0;
        EXPECT_NEAR(s.f1, f1, 1e-12) << c.name;
    }
    EXPECT_DOUBLE_EQ(dr::score_onsets({1.0}, {1.2}, 0.25).precision, 1.0);
}

}  // namespace

namespace {

TEST(DrumFeatures, UnusualRatesRunThrough) {
    // Low rates push bands past Nyquist (empty or all-zero bands), high rates stretch every hop.
    for (double sr : {4000.0, 8000.0, 96000.0}) {
        std::vector<ts::Step> bar;
        for (int e : {0, 2, 4, 6}) bar.push_back({ts::Hit::kick, e, 0.8, 0.004});
        for (int e : {2, 6}) bar.push_back({ts::Hit::clap, e, 0.4});
        const auto y = ts::pattern(120.0, 9.0, sr, bar);
        const auto r = velmora::rhythm::extract_rhythm_features_with_beats(y, sr);
        if (sr >= 8000.0) {  // at 4 kHz, 7.8 frames a second are too coarse for the tempo
            EXPECT_NEAR(r.features.bpm, 120.0, 2.0) << sr;
        }
        const auto d = dr::extract_drum_features(y, sr, rhythm_with(0.9, 2.0), beat_grid(120.0, 9.0));
        EXPECT_EQ(d.tier, dr::Tier::labeled) << sr;
        EXPECT_TRUE(d.kick_present) << sr;
        for (std::size_t b = 0; b < 4; ++b) {
            EXPECT_GE(d.band(b).peak_ownership, 0.0);
            EXPECT_TRUE(std::isfinite(d.band(b).crest_db)) << sr << " band " << b;
        }
        if (sr <= 8000.0) {
            // The hat band starts above the limited top: no envelope, no onsets.
            EXPECT_EQ(d.hf.crest_db, 0.0) << sr;
            EXPECT_EQ(d.hf.onset_density, 0.0) << sr;
        }
    }
}

}  // namespace
