#include "velmora/processors/vinyl_cleanup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace velmora::processors {
namespace {

TEST(AssessVinylCleanup, ThresholdsAndTexts) {
    const struct {
        double floor;
        std::optional<double> lra;
        const char* status;
        const char* reason;
    } cases[] = {
        {-65.0, std::nullopt, "not_needed", "Noise floor -65.0 dB \u2014 track looks clean."},
        {-80.04, 3.0, "not_needed", "Noise floor -80.0 dB \u2014 track looks clean."},
        {-64.9, std::nullopt, "borderline", "Noise floor -64.9 dB \u2014 cleanup may help."},
        {-55.0, std::nullopt, "borderline", "Noise floor -55.0 dB \u2014 cleanup may help."},
        {-50.0, 4.9, "borderline",
         "Continuous track (LRA 4.9); noise floor -50.0 dB likely reflects signal level, not noise."},
        {-50.0, std::nullopt, "needed", "Noise floor at -50.0 dB \u2014 likely uncleaned vinyl rip."},
        {-50.0, 5.0, "needed", "Noise floor at -50.0 dB \u2014 likely uncleaned vinyl rip."},
        {-54.95, std::nullopt, "needed", "Noise floor at -55.0 dB \u2014 likely uncleaned vinyl rip."},
    };
    for (const auto& c : cases) {
        const Json r = assess_vinyl_cleanup(c.floor, c.lra);
        EXPECT_EQ(r.dump(), Json({{"status", c.status}, {"reason", c.reason}}).dump()) << c.floor;
    }
}

TEST(EstimateArCoefficients, RecoversAKnownProcess) {
    // x[n] = 1.5 x[n-1] - 0.7 x[n-2] + white noise.
    std::mt19937 gen(17);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<double> x(20000, 0.0);
    for (std::size_t n = 2; n < x.size(); ++n) x[n] = 1.5 * x[n - 1] - 0.7 * x[n - 2] + noise(gen);
    const auto c = estimate_ar_coefficients(x, 2);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_NEAR(c[0], 1.5, 0.02);
    EXPECT_NEAR(c[1], -0.7, 0.02);
    // Higher orders find (near) nothing beyond the true two.
    const auto c4 = estimate_ar_coefficients(x, 4);
    EXPECT_NEAR(c4[2], 0.0, 0.03);
    EXPECT_NEAR(c4[3], 0.0, 0.03);
}

TEST(EstimateArCoefficients, ShortOrSilentSignalsGiveZeros) {
    EXPECT_EQ(estimate_ar_coefficients({0.1, 0.2, 0.3}, 2), std::vector<double>(2, 0.0));
    EXPECT_EQ(estimate_ar_coefficients(std::vector<double>(1000, 0.0), 8), std::vector<double>(8, 0.0));
}

// Low-frequency stereo music stand-in: 55 Hz and 130 Hz at 44.1 kHz over a noise floor.
AudioBuffer low_tones(std::size_t frames, std::size_t channels = 2, double noise = 1e-4) {
    std::mt19937 gen(3);
    std::normal_distribution<double> hiss(0.0, noise);
    AudioBuffer b(frames, channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c)
            b(f, c) = 0.25 * std::sin(2 * M_PI * 55.0 * f / 44100 + c) + 0.1 * std::sin(2 * M_PI * 130.0 * f / 44100) +
                      hiss(gen);
    return b;
}

TEST(RepairClicksAr, FindsAndBridgesSingleSampleClicks) {
    const AudioBuffer clean = low_tones(44100);
    AudioBuffer dirty = clean;
    for (int k = 0; k < 20; ++k) dirty(1000 + 2000 * static_cast<std::size_t>(k), 0) += (k % 2 ? -0.6 : 0.6);
    const auto result = repair_clicks_ar(dirty, 44100);
    EXPECT_EQ(result.click_count, 20);
    double worst = 0.0;
    for (std::size_t i = 0; i < clean.samples().size(); ++i)
        worst = std::max(worst, std::fabs(result.audio.samples()[i] - clean.samples()[i]));
    EXPECT_LT(worst, 0.01);
    // The input is left alone.
    EXPECT_NE(dirty(1000, 0), result.audio(1000, 0));
    EXPECT_NEAR(dirty(1000, 0) - clean(1000, 0), 0.6, 1e-12);
}

TEST(RepairClicksAr, GroupsClickSamplesByGap) {
    const struct {
        std::size_t spacing;
        long long events;
    } cases[] = {{8, 1}, {9, 2}};
    for (const auto& c : cases) {
        // A vinyl-like floor (about -50 dBFS): over near-silence the AR fit would learn the
        // click pair itself.
        AudioBuffer x = low_tones(88200, 1, 3e-3);
        x(10000, 0) += 0.7;
        x(10000 + c.spacing, 0) -= 0.7;
        EXPECT_EQ(repair_clicks_ar(x, 44100).click_count, c.events) << c.spacing;
    }
}

TEST(RepairClicksAr, LeavesWhatItMustNotTouch) {
    // Digital silence: no model, no clicks.
    const AudioBuffer silence(5000, 2);
    auto r = repair_clicks_ar(silence, 44100);
    EXPECT_EQ(r.click_count, 0);
    EXPECT_EQ(r.audio.samples(), silence.samples());

    // At most 2 x order frames: returned unchanged.
    AudioBuffer tiny = low_tones(64, 1);
    tiny(30, 0) += 0.9;
    r = repair_clicks_ar(tiny, 44100);
    EXPECT_EQ(r.click_count, 0);
    EXPECT_EQ(r.audio.samples(), tiny.samples());

    // Clicks within the first or last `order` samples carry no evidence.
    AudioBuffer edges = low_tones(20000, 1);
    edges(5, 0) += 0.8;
    edges(19990, 0) -= 0.8;
    r = repair_clicks_ar(edges, 44100);
    EXPECT_EQ(r.click_count, 0);
    EXPECT_EQ(r.audio.samples(), edges.samples());
}

TEST(RepairClicksAr, APredictableLoudBurstIsNotAClick) {
    // A decaying low tone starting from zero at full level: predictable from both sides.
    AudioBuffer x = low_tones(44100, 1);
    for (std::size_t f = 20000; f < 44100; ++f) {
        const double t = static_cast<double>(f - 20000) / 44100;
        x(f, 0) += 0.6 * std::exp(-t * 8) * std::sin(2 * M_PI * 90.0 * t);
    }
    const auto r = repair_clicks_ar(x, 44100);
    EXPECT_EQ(r.click_count, 0);
}

}  // namespace
}  // namespace velmora::processors
