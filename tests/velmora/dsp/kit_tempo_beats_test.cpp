/*
 * Feeds synthetic pulse trains of known tempo to the tempo and beat estimators and checks the
 * answers against the arithmetic. Each test turns a tempo into a spacing in envelope frames,
 * builds the envelope from it and allows a small tolerance. The sample rate and hop must be the
 * same in the spacing and in the call, or the expected tempo shifts.
 */
#include "velmora/dsp/beat.hpp"
#include "velmora/dsp/tempogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace dsp = velmora::dsp;

namespace {

constexpr double kSr = 44100.0;
constexpr std::size_t kHop = 512;

// Onset-like bumps (Gaussian, 1.5 frames wide) centred at phase + k * period, between frames
// like real onsets.
std::vector<double> spike_train(std::size_t frames, double period, double phase) {
    // The period must be positive, or the loop over pulses never ends. Beyond six widths (9
    // frames) a bump is below 2e-8 and is left out.
    std::vector<double> env(frames, 0.0);
    for (double t = phase; t < static_cast<double>(frames); t += period)
        for (std::size_t i = 0; i < frames; ++i) {
            const double d = (static_cast<double>(i) - t) / 1.5;
            if (std::fabs(d) < 6.0) env[i] += std::exp(-0.5 * d * d);
        }
    return env;
}

double period_frames(double bpm) { return 60.0 * kSr / (static_cast<double>(kHop) * bpm); }

TEST(KitTempo, FindsTempoBetweenLags) {
    // 128 BPM is 40.37 frames: between lags 40 (129.2 BPM) and 41 (126.0 BPM).
    for (double bpm : {90.0, 128.0, 140.0, 174.0}) {
        const auto env = spike_train(3000, period_frames(bpm), 11.0);
        EXPECT_NEAR(dsp::estimate_tempo(env, kSr, kHop), bpm, 1.0) << bpm;
    }
    EXPECT_EQ(dsp::estimate_tempo({}, kSr, kHop), 0.0);
}

TEST(KitTempo, PriorPrefersTheOctaveNearTheStartTempo) {
    // A pulse at 60 BPM also repeats at 30 BPM and is half of 120: the prior around 60 or 120
    // decides between the lags that fit it.
    const auto env = spike_train(4000, period_frames(120.0), 5.0);
    dsp::TempoPrior prior;
    EXPECT_NEAR(dsp::estimate_tempo(env, kSr, kHop, prior), 120.0, 1.5);
    prior.start_bpm = 60.0;
    // Every second pulse of the 120 BPM train is 86.13 frames apart, which is 60 BPM, so a narrow
    // prior there can pick that lag.
    prior.std_bpm = 0.1;
    EXPECT_NEAR(dsp::estimate_tempo(env, kSr, kHop, prior), 60.0, 1.0);
}

TEST(KitTempo, PerFrameTempoFollowsAChange) {
    auto env = spike_train(2000, period_frames(100.0), 3.0);
    const auto fast = spike_train(2000, period_frames(150.0), 3.0);
    // The change falls at frame 2000; frames 800 and 3200 are sampled well away from it and from
    // both ends.
    env.insert(env.end(), fast.begin(), fast.end());
    const auto tempi = dsp::estimate_tempo_per_frame(env, kSr, kHop);
    ASSERT_EQ(tempi.size(), env.size());
    EXPECT_NEAR(tempi[800], 100.0, 1.5);
    EXPECT_NEAR(tempi[3200], 150.0, 2.0);
}

TEST(KitBeats, BeatsLandOnThePulse) {
    const double period = period_frames(120.0);
    const auto env = spike_train(2500, period, 17.0);
    const auto track = dsp::beat_track(env, kSr, kHop);
    EXPECT_NEAR(track.bpm, 120.0, 1.0);
    ASSERT_GT(track.beats.size(), 40u);
    for (std::size_t b : track.beats) {
        const double k = std::round((static_cast<double>(b) - 17.0) / period);
        EXPECT_LE(std::fabs(static_cast<double>(b) - (17.0 + k * period)), 1.0) << b;
    }
    EXPECT_TRUE(dsp::beat_track(std::vector<double>(500, 0.0), kSr, kHop).beats.empty());
    EXPECT_EQ(dsp::beat_track(std::vector<double>(500, 0.0), kSr, kHop).bpm, 0.0);
}

}  // namespace
