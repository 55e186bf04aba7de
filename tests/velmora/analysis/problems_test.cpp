/*
 * Checks the clipping scan and the problem detector against small hand-made inputs with exact
 * expected records. The scan tests feed short sample lists to detect_clipping. The detector tests
 * mostly pass an empty stereo buffer, so the measured values handed in as arguments decide the
 * outcome, and table rows sit on both sides of a limit. Detail texts and JSON are compared
 * character by character, which pins rounding and key order. The last test supplies real samples,
 * because there the mono-fold ratio has to come from the audio.
 */
#include "velmora/analysis/problems.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace velmora::analyzer;
using velmora::FloatBuffer;

// Keeps just the type names, in report order, so comparing lists catches a missing, extra or
// misplaced problem.
std::vector<std::string> types(const std::vector<Problem>& problems) {
    std::vector<std::string> out;
    for (const auto& p : problems) out.push_back(p.type);
    return out;
}

// A quiet mid-heavy stereo signal that raises no problem by itself.
SpectralShares healthy() { return {0.05, 0.25, 0.45, 0.12, 0.05}; }

// A hot sample counts toward the ratio wherever it stands, but a run is counted from three frames
// on. In "run of three" the lone fourth hot sample raises the ratio to 4/8 = 0.5 while num_runs
// stays 1.
TEST(ClippingScan, RunsOfHotFrames) {
    const float hot = 1.0f;
    struct Case {
        const char* name;
        std::vector<float> samples;
        bool clipped;
        // The longest run is reported even when it is too short to count: two pairs give longest 2
        // with zero runs.
        std::int64_t longest, runs;
        double ratio;
    };
    // The sign does not break a run, as 1, -1, 1 counts as three. A run touching the last sample
    // must still be closed and counted, or "two runs at the ends" would give 1.
    const Case cases[] = {
        {"runs of two", {hot, hot, 0.f, -hot, -hot, 0.f, 0.f, 0.f}, false, 2, 0, 0.5},
        {"run of three", {0.f, hot, -hot, hot, 0.f, hot, 0.f, 0.f}, true, 3, 1, 0.5},
        {"two runs at the ends", {hot, hot, hot, 0.f, 0.f, hot, hot, hot}, true, 3, 2, 0.75},
        {"quiet", {0.5f, -0.9f, 0.98f, 0.f}, false, 0, 0, 0.0},
    };
    for (const auto& c : cases) {
        const auto r = detect_clipping(c.samples, 1000.0);
        EXPECT_EQ(r.clipped, c.clipped) << c.name;
        EXPECT_EQ(r.longest_run_samples, c.longest) << c.name;
        EXPECT_EQ(r.longest_run_ms, static_cast<double>(c.longest)) << c.name;  // 1 frame = 1 ms at 1 kHz
        EXPECT_EQ(r.num_runs, c.runs) << c.name;
        EXPECT_EQ(r.clipped_ratio, c.ratio) << c.name;

        // One channel as frames x 1 gives the same record.
        FloatBuffer one(c.samples.size(), 1, std::vector<float>(c.samples));
        // Comparing the JSON covers the whole record at once, so the plain vector and the
        // one-column buffer cannot drift apart in a single field.
        EXPECT_EQ(detect_clipping(one, 1000.0).to_json(), r.to_json()) << c.name;
    }
}

TEST(ClippingScan, ThresholdAndChannels) {
    // The limit is -0.1 dB of full scale as a linear value, about 0.9886, which is why 0.98
    // counted as quiet above.
    const double threshold = std::pow(10.0, -0.1 / 20.0);
    const float at_or_above = std::nextafter(static_cast<float>(threshold), 2.0f);
    const float below = std::nextafter(static_cast<float>(threshold), 0.0f);
    // Casting the double to float may round it down, below the limit. This picks the smallest
    // float that is not under the double value, so the test holds whichever way the cast rounds.
    const float just = static_cast<float>(threshold) >= threshold ? static_cast<float>(threshold) : at_or_above;
    EXPECT_EQ(detect_clipping(std::vector<float>{just, just, just}, 48000.0).num_runs, 1);
    EXPECT_EQ(detect_clipping(std::vector<float>{below, below, below}, 48000.0).clipped_ratio, 0.0);

    // A frame is hot when any channel is: the hot channel alternates.
    FloatBuffer stereo(3, 2, std::vector<float>{1.0f, 0.f, 0.f, -1.0f, 1.0f, 0.f});
    // The frames are (1, 0), (0, -1) and (1, 0), so all three are hot. Scanned channel by channel,
    // neither channel would reach a run of three.
    EXPECT_TRUE(detect_clipping(stereo, 48000.0).clipped);

    // With no frames the ratio must come out as 0.0, not as a division by zero.
    EXPECT_EQ(detect_clipping(FloatBuffer(0, 2), 48000.0).to_json().dump(),
              R"({"clipped":false,"clipped_ratio":0.0,"longest_run_samples":0,"longest_run_ms":0.0,"num_runs":0})");
}

TEST(Problems, ThresholdsAtTheirBoundaries) {
    // With no frames there is no audio to fold, so a mono ratio reaches the detector just through
    // the extras.
    const FloatBuffer none(0, 2);
    // A marker outside the range of a ratio. The exact comparison below is sound because the rows
    // use this same constant.
    constexpr double NO_FOLD = -1.0;
    struct Case {
        const char* name;
        double dc;  // on the second channel
        const char* mode;
        SpectralShares spectral;
        double noise_floor;
        double presence;
        bool peaks;         // one resonance peak
        double fold;        // given mono-fold ratio, NO_FOLD for none
        bool pinned_pairs;  // a clipping record with runs of two only
        const char* want;   // the one problem expected, "" for none
    };
    const SpectralShares h = healthy();
    // Rows come in near pairs that show which side a limit belongs to: presence 0.2 with peaks
    // reports, 0.3 without peaks does not. Thin mids has two conditions. Mid 0.17 over sub plus
    // low 0.8 gives 0.21 and reports, while 0.18 over 0.8 gives 0.225, also under 0.25, yet stays
    // quiet because the mid share itself is high enough. Rumble and surface noise depend on vinyl
    // mode.
    const Case cases[] = {
        {"dc exactly 0.005", -0.005, "digital", h, -90.0, 0.0, false, NO_FOLD, false, ""},
        {"dc above", -0.0051, "digital", h, -90.0, 0.0, false, NO_FOLD, false, "dc_offset"},
        {"sub 0.08 vinyl", 0.0, "vinyl", {0.08, 0.25, 0.45, 0.12, 0.05}, -90.0, 0.0, false, NO_FOLD, false, ""},
        {"sub 0.0801 vinyl",
         0.0,
         "vinyl",
         {0.0801, 0.25, 0.45, 0.12, 0.05},
         -90.0,
         0.0,
         false,
         NO_FOLD,
         false,
         "rumble"},
        {"sub high digital", 0.0, "digital", {0.3, 0.25, 0.45, 0.12, 0.05}, -90.0, 0.0, false, NO_FOLD, false, ""},
        {"presence 0.2 with peaks", 0.0, "digital", h, -90.0, 0.2, true, NO_FOLD, false, "harshness"},
        {"presence 0.1999 with peaks", 0.0, "digital", h, -90.0, 0.1999, true, NO_FOLD, false, ""},
        {"presence 0.3 without peaks", 0.0, "digital", h, -90.0, 0.3, false, NO_FOLD, false, ""},
        {"presence 0.3001 without peaks", 0.0, "digital", h, -90.0, 0.3001, false, NO_FOLD, false, "harshness"},
        {"hi_mid 0.26, no presence",
         0.0,
         "digital",
         {0.1, 0.2, 0.4, 0.26, 0.04},
         -90.0,
         0.0,
         false,
         NO_FOLD,
         false,
         "harshness"},
        {"hi_mid 0.26, some presence",
         0.0,
         "digital",
         {0.1, 0.2, 0.4, 0.26, 0.04},
         -90.0,
         0.1,
         false,
         NO_FOLD,
         false,
         ""},
        {"mid 0.0999", 0.0, "digital", {0.02, 0.02, 0.0999, 0.2, 0.4}, -90.0, 0.0, false, NO_FOLD, false, "thin_mids"},
        {"mid 0.1, low 0.05", 0.0, "digital", {0.02, 0.03, 0.1, 0.2, 0.4}, -90.0, 0.0, false, NO_FOLD, false, ""},
        {"mid 0.17, ratio < 0.25",
         0.0,
         "digital",
         {0.4, 0.4, 0.17, 0.02, 0.01},
         -90.0,
         0.0,
         false,
         NO_FOLD,
         false,
         "thin_mids"},
        {"mid 0.18", 0.0, "digital", {0.4, 0.4, 0.18, 0.01, 0.01}, -90.0, 0.0, false, NO_FOLD, false, ""},
        {"fold 0.5", 0.0, "digital", h, -90.0, 0.0, false, 0.5, false, ""},
        {"fold 0.4999", 0.0, "digital", h, -90.0, 0.0, false, 0.4999, false, "mono_compatibility"},
        {"noise -55 vinyl", 0.0, "vinyl", h, -55.0, 0.0, false, NO_FOLD, false, ""},
        {"noise -54.9 vinyl", 0.0, "vinyl", h, -54.9, 0.0, false, NO_FOLD, false, "surface_noise"},
        {"noise -20 digital", 0.0, "digital", h, -20.0, 0.0, false, NO_FOLD, false, ""},
        {"clipping runs of two", 0.0, "digital", h, -90.0, 0.0, false, NO_FOLD, true, ""},
    };
    for (const auto& c : cases) {
        ProblemExtras extras;
        extras.presence_ratio = c.presence;
        if (c.peaks) extras.harshness_peaks = {{3178.4, 9.0}};
        // Left unset otherwise, since a stored -1.0 would count as a given ratio below 0.5.
        if (c.fold != NO_FOLD) extras.mono_ratio = c.fold;
        if (c.pinned_pairs) {
            ClippingRecord two_runs;
            two_runs.clipped_ratio = 0.01;
            // The clipped flag is not set here; a nonzero ratio and a run of two must not be
            // enough for a report.
            two_runs.longest_run_samples = 2;
            extras.clipping = two_runs;
        }
        // The offset sits on the second channel, and is negative in the first rows, so neither
        // reading one channel nor skipping the absolute value would pass.
        const auto got = types(detect_problems(none, {0.0, c.dc}, 48000.0, c.mode, c.spectral, c.noise_floor, extras));
        const auto want = std::string(c.want).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want};
        EXPECT_EQ(got, want) << c.name;
    }
}

// One input set raises seven problems together, which fixes their order as well as their wording.
TEST(Problems, DetailTextsAndOrder) {
    ClippingRecord clip;
    clip.clipped = true;
    clip.clipped_ratio = 0.012345;
    clip.longest_run_samples = 12;
    // An exact tie at one decimal: 0.25 prints as 0.2, rounding half to even.
    clip.longest_run_ms = 0.25;
    // Four peaks go in and three are printed. 6.55 shows as +6.5 because its stored double lies
    // just under the tie.
    const std::vector<HarshnessPeak> peaks{{3178.4, 9.04}, {5045.4, 7.0}, {2002.3, 6.55}, {7135.2, 6.0}};
    // The fold ratio 0.3 prints as a loss of 85%, which matches 1 - 0.3 / 2 and not 1 - 0.3.
    ProblemExtras extras{0.25, peaks, clip, 0.3};
    // Mid 0.09 over sub plus low 0.85 is 0.106, printed as 0.11.
    const SpectralShares spectral{0.4, 0.45, 0.09, 0.04, 0.02};
    const auto problems = detect_problems(FloatBuffer(0, 2), {0.01, -0.02}, 44100.0, "vinyl", spectral, -40.0, extras);

    const std::vector<std::vector<std::string>> want = {
        {"clipped_source", "warning",
         "Mix is already clipped - longest flat-top 0.2 ms, 1.23% of samples pinned at full scale. Mastering can't "
         "undo this; re-bounce with headroom (peaks near -6 dBFS, no limiter on the mix bus)."},
        {"dc_offset", "warning", "DC offset detected: 0.0200"},
        {"rumble", "warning", "Sub-30Hz energy: 40.0% of total"},
        {"harshness", "warning", "Resonance: 3.2 kHz (+9.0 dB), 5.0 kHz (+7.0 dB), 2.0 kHz (+6.5 dB)"},
        {"thin_mids", "info", "Mid-range energy: 9.0% (mid/low ratio: 0.11)"},
        {"mono_compatibility", "warning", "Significant energy loss in mono fold (85%)"},
        {"surface_noise", "warning", "Noise floor at -40.0 dB"},
    };
    // Stops here on a size mismatch, since the loop indexes both lists.
    ASSERT_EQ(problems.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(problems[i].type, want[i][0]);
        EXPECT_EQ(problems[i].severity, want[i][1]);
        EXPECT_EQ(problems[i].detail, want[i][2]);
    }
    EXPECT_EQ(problems_to_json(problems)[0].dump().substr(0, 48),
              R"({"type":"clipped_source","severity":"warning","d)");

    // The broadband alternatives.
    ProblemExtras broad{0.3125, {}, {}, {}};
    // Presence without peaks selects the broadband text. 31.25% is another exact tie and prints as
    // 31.2%.
    EXPECT_EQ(detect_problems(FloatBuffer(0, 2), {0.0}, 44100.0, "digital", healthy(), -90.0, broad)[0].detail,
              "Broadband 1.5\u20136 kHz: 31.2%");
    EXPECT_EQ(
        detect_problems(FloatBuffer(0, 2), {0.0}, 44100.0, "digital", {0.1, 0.2, 0.4, 0.2625, 0.04}, -90.0)[0].detail,
        "Broadband hi-mid: 26.2%");
}

TEST(Problems, MonoFoldFromTheAudio) {
    const auto spectral = healthy();
    // Opposite channels fold to nothing: loss 100%.
    FloatBuffer opposite(64, 2);
    for (std::size_t f = 0; f < 64; ++f) {
        opposite(f, 0) = 0.5f;
        opposite(f, 1) = -0.5f;
    }
    // The offsets are passed as zero although each channel is constant at 0.5 or -0.5. The
    // detector takes them from the caller, so no dc_offset appears.
    auto p = detect_problems(opposite, {0.0, 0.0}, 48000.0, "digital", spectral, -90.0);
    // Must pass before p[0] is read below.
    ASSERT_EQ(types(p), std::vector<std::string>{"mono_compatibility"});
    EXPECT_EQ(p[0].detail, "Significant energy loss in mono fold (100%)");

    // A given ratio wins over the audio; mono audio and silence give no ratio.
    EXPECT_TRUE(detect_problems(opposite, {0.0}, 48000.0, "digital", spectral, -90.0, {0.0, {}, {}, 1.0}).empty());
    // One channel has nothing to cancel against, so no fold ratio is formed.
    EXPECT_TRUE(detect_problems(FloatBuffer(64, 1, 0.5f), {0.0}, 48000.0, "digital", spectral, -90.0).empty());
    // Silence has no energy to compare with; it must not be reported as a total loss in mono.
    EXPECT_TRUE(detect_problems(FloatBuffer(64, 2), {0.0}, 48000.0, "digital", spectral, -90.0).empty());
}

}  // namespace
