/*
 * Checks the final-mix detector by exact results: a table of crest, loudness, band shares and mode
 * is run through it and the flag, confidence and reason text are compared. A second test takes the
 * smoothness ratio alone, then the JSON form of a whole result.
 */
#include "velmora/analysis/final_mix_detector.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace velmora::final_mix;
using velmora::analyzer::SpectralShares;

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

TEST(FinalMixDetector, Cases) {
    const SpectralShares smooth{0.15, 0.2, 0.3, 0.2, 0.15};  // ratio 1.5
    // The ratio is the largest share over the median one: sorted, these are 0.05, 0.1, 0.1, 0.15,
    // 0.6.
    const SpectralShares spiky{0.05, 0.1, 0.6, 0.15, 0.1};   // ratio 0.6 / 0.1 = 6
    const SpectralShares ratio4{0.05, 0.1, 0.4, 0.1, 0.05};  // ratio 4.0
    const SpectralShares silent{};
    struct Case {
        const char* name;
        double crest, lufs;
        SpectralShares shares;
        const char* mode;
        bool is_final;
        double confidence;
        const char* reason;
    };
    // Rows sit on the limits: 14 dB at -16 LUFS still passes, while -15.9 fails even with 20 dB of
    // crest.
    const Case cases[] = {
        {"very strong", 19.0, -23.0, smooth, "digital", true, 0.85, "crest 19.0dB at -23.0LUFS, spectrum smooth"},
        {"vinyl skips smoothness", 15.0, -18.0, spiky, "vinyl", true, 0.55,
         "crest 15.0dB at -18.0LUFS (vinyl, smoothness skipped)"},
        {"digital, ratio 4", 15.0, -18.0, ratio4, "digital", false, 0.2, "no strong signal"},
        {"rough", 8.0, -20.0, smooth, "digital", false, 0.8, "crest 8.0dB too low for -20.0LUFS \u2014 likely rough"},
        {"silent", 0.0, NEG_INF, silent, "digital", false, 0.8, "crest 0.0dB too low for -infLUFS \u2014 likely rough"},
        {"strong at both edges", 14.0, -16.0, smooth, "digital", true, 0.55,
         "crest 14.0dB at -16.0LUFS, spectrum smooth"},
        {"crest 10 is not rough", 10.0, -20.0, smooth, "digital", false, 0.2, "no strong signal"},
        {"loud", 20.0, -15.9, smooth, "digital", false, 0.2, "no strong signal"},
        {"very strong edges", 18.0, -22.0, smooth, "digital", true, 0.85, "crest 18.0dB at -22.0LUFS, spectrum smooth"},
    };
    for (const auto& c : cases) {
        // Loudness goes first here but second in the table; both are doubles, so a swap would
        // still compile.
        const auto s = detect_final_mix(c.lufs, c.crest, c.shares, c.mode);
        EXPECT_EQ(s.is_final_mix, c.is_final) << c.name;
        EXPECT_EQ(s.confidence, c.confidence) << c.name;
        EXPECT_EQ(s.reason, c.reason) << c.name;
    }
}

TEST(FinalMixDetector, Smoothness) {
    EXPECT_EQ(spectral_smoothness({0.05, 0.1, 0.4, 0.1, 0.05}), 4.0);
    // Three zero shares make the median 0, and the ratio must then be infinity.
    EXPECT_EQ(spectral_smoothness({0.0, 0.0, 0.5, 0.0, 0.5}), std::numeric_limits<double>::infinity());
    // With no mode given, smoothness still counts: 0.3 / 0.1 is about 3 and passes, where 4 failed
    // above.
    EXPECT_EQ(detect_final_mix(-20.0, 15.0, {0.1, 0.1, 0.3, 0.1, 0.1}).to_json().dump(),
              R"({"is_final_mix":true,"confidence":0.55,"reason":"crest 15.0dB at -20.0LUFS, spectrum smooth"})");
}

}  // namespace
