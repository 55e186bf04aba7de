/*
 * Runs the whole rhythm extraction on generated audio whose tempo and onset rate are known in
 * advance, and compares the features and beat times with those numbers. A parameterized suite
 * covers clicks and drum grooves at several sample rates; the single tests cover mono mixing,
 * inputs that must give the zero record, rounding and the JSON form.
 */
#include "velmora/analysis/rhythm.hpp"
#include "velmora/analysis/synth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace rh = velmora::rhythm;
namespace ts = velmora::test_synth;

namespace {

struct TrackCase {
    const char* name;
    double bpm;
    bool groove;          // drum pattern (eighth-note onsets) or a click per beat
    double onsets_per_s;  // true onset rate
    // Comes last with a default so that cases at 44100 Hz can leave it out of their braces.
    double sr = 44100.0;
};

class SyntheticTracks : public ::testing::TestWithParam<TrackCase> {};

TEST_P(SyntheticTracks, TempoConfidenceDensityAndRegularity) {
    const auto& c = GetParam();
    const double sr = c.sr;
    const auto y = c.groove ? ts::drum_groove(c.bpm, 20.0, sr) : ts::click_track(c.bpm, 20.0, sr);
    const auto r = rh::extract_rhythm_features_with_beats(y, sr);
    const auto& f = r.features;
    EXPECT_NEAR(f.bpm, c.bpm, 1.0);
    EXPECT_GE(f.tempo_confidence, 0.4);
    EXPECT_GT(f.rhythm_regularity, 0.9);
    // The tolerance is relative: 128 BPM clicks expect 2.133 onsets per second, give or take
    // 0.213, and the groove at that tempo twice as much of both.
    EXPECT_NEAR(f.onset_density, c.onsets_per_s, 0.1 * c.onsets_per_s);
    EXPECT_GT(f.beat_strength, 0.0);
    EXPECT_LE(f.beat_strength, 1.0);
    EXPECT_FALSE(f.tempo_varying);
    // The grid: ascending, about one beat apart.
    ASSERT_GE(r.beat_times.size(), 10u);
    // Starts at 1 because each step looks back one beat. At 128 BPM the gap must be 0.469 s within
    // 0.03 s, so a skipped or doubled beat fails even when the overall tempo is right.
    for (std::size_t i = 1; i < r.beat_times.size(); ++i) {
        EXPECT_GT(r.beat_times[i], r.beat_times[i - 1]);
        EXPECT_NEAR(r.beat_times[i] - r.beat_times[i - 1], 60.0 / c.bpm, 0.03) << i;
    }
}

// The groove cases carry a factor 2 in the onset rate because eighth notes give two onsets per
// beat. The name becomes part of the test's name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Rhythm, SyntheticTracks,
                         ::testing::Values(TrackCase{"clicks128", 128.0, false, 128.0 / 60.0},
                                           TrackCase{"clicks90", 90.0, false, 90.0 / 60.0},
                                           TrackCase{"groove128", 128.0, true, 2.0 * 128.0 / 60.0},
                                           TrackCase{"groove90", 90.0, true, 2.0 * 90.0 / 60.0},
                                           TrackCase{"clicks128at48k", 128.0, false, 128.0 / 60.0, 48000.0},
                                           TrackCase{"groove90at22k", 90.0, true, 2.0 * 90.0 / 60.0, 22050.0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RhythmFeatures, StereoIsAveragedToMono) {
    const double sr = 44100.0;
    const auto y = ts::click_track(128.0, 12.0, sr);
    velmora::FloatBuffer stereo(y.size(), 2);
    for (std::size_t i = 0; i < y.size(); ++i) {
        stereo(i, 0) = y[i];
        stereo(i, 1) = y[i];
    }
    // Exact equality is fair here: the mean of two equal samples is the sample itself, so both
    // calls analyse the same signal.
    EXPECT_EQ(rh::extract_rhythm_features(stereo, sr), rh::extract_rhythm_features(y, sr));
    // Opposite channels cancel: an all-zero mono signal.
    for (std::size_t i = 0; i < y.size(); ++i) stereo(i, 1) = -y[i];
    EXPECT_EQ(rh::extract_rhythm_features(stereo, sr), rh::ZERO_FEATURES);
}

TEST(RhythmFeatures, ZeroRecordAndNoBeats) {
    const double sr = 44100.0;
    struct Case {
        const char* name;
        std::vector<float> y;
        double sr;
    };
    // The rate cases use 10 s of clicks, long enough to be analysed at a valid rate, so the zero
    // record must come from the rate and not from the length. The 7.9 s case has a valid rate and
    // fails on length alone.
    const Case cases[] = {
        {"7.9 s of clicks", ts::click_track(128.0, 7.9, sr), sr},
        {"silence", std::vector<float>(static_cast<std::size_t>(30 * sr), 0.0f), sr},
        {"empty", {}, sr},
        {"rate zero", ts::click_track(128.0, 10.0, sr), 0.0},
        {"rate negative", ts::click_track(128.0, 10.0, sr), -44100.0},
        {"rate not a number", ts::click_track(128.0, 10.0, sr), std::nan("")},
    };
    for (const auto& c : cases) {
        const auto r = rh::extract_rhythm_features_with_beats(c.y, c.sr);
        EXPECT_EQ(r.features, rh::ZERO_FEATURES) << c.name;
        EXPECT_TRUE(r.beat_times.empty()) << c.name;
    }
}

TEST(RhythmFeatures, NonFiniteSamplesGiveTheZeroRecord) {
    auto y = ts::click_track(128.0, 10.0, 44100.0);
    // One bad sample among 441000 is enough to void the whole result; it is neither skipped nor
    // replaced.
    y[1000] = std::nanf("");
    const auto r = rh::extract_rhythm_features_with_beats(y, 44100.0);
    EXPECT_EQ(r.features, rh::ZERO_FEATURES);
    EXPECT_TRUE(r.beat_times.empty());
}

TEST(RhythmFeatures, NumbersAreRoundedAndJsonKeepsFieldOrder) {
    const auto f = rh::extract_rhythm_features(ts::drum_groove(128.0, 12.0, 44100.0), 44100.0);
    // Rounding a value that already has one decimal gives the same double again, so this can be
    // exact. The three-decimal fields below are compared after scaling by 1000, which can leave a
    // tiny floating-point residue, hence the 1e-6.
    EXPECT_EQ(f.bpm, std::round(f.bpm * 10.0) / 10.0);
    for (double v : {f.tempo_confidence, f.onset_density, f.rhythm_regularity, f.beat_strength})
        EXPECT_NEAR(v * 1000.0, std::round(v * 1000.0), 1e-6);
    const auto j = rh::to_json(f);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bpm", "tempo_confidence", "onset_density", "rhythm_regularity",
                                              "beat_strength", "tempo_varying"}));
    // Comparing the dumped text also pins the number format: a zero must print as 0.0, not 0.
    EXPECT_EQ(
        rh::to_json(rh::ZERO_FEATURES).dump(),
        R"({"bpm":0.0,"tempo_confidence":0.0,"onset_density":0.0,"rhythm_regularity":0.0,"beat_strength":0.0,"tempo_varying":false})");
}

}  // namespace
