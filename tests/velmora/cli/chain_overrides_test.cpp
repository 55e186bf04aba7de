// How the master command lays a preset and its options over the proposed chain.

#include "velmora/cli/chain_overrides.hpp"

#include "velmora/mastering/genre_presets.hpp"

#include <gtest/gtest.h>

namespace velmora::cli {
namespace {

// Stands in for the chain an analysis proposes. Each call parses a new object, since
// apply_overrides changes its argument in place. The drive of 0.1, target of -9.5 and ceiling of
// -0.8 differ from the values expected after an override, so a result shows where it came from.
Json analysed() {
    return Json::parse(R"({"eq": [{"freq": 250.0, "gain_db": -2.0, "q": 1.4}], "saturation_drive": 0.1,
                           "presence_bell": {"freq": 4000.0, "gain_db": 1.0, "q": 1.0},
                           "high_shelf": {"freq": 12000.0, "gain_db": 1.0}, "target_lufs": -9.5, "ceiling": -0.8})");
}

TEST(ChainOverrides, PresetKeysThenTheExplicitTarget) {
    const Json preset = *presets::get_preset("house");
    Json p = analysed();
    apply_overrides(p, ChainOverrides{}, &preset);
    // Compared as text because JSON numbers compare by value: -9 and -9.0 would be equal, but the
    // printed chain shows the difference.
    EXPECT_EQ(p["target_lufs"].dump(), "-9") << "the preset's whole-number target";
    EXPECT_EQ(p["saturation_drive"], 0.15);
    EXPECT_EQ(p["ceiling"], -0.5);
    // The preset's band is appended after the analysis's band and does not replace it.
    EXPECT_EQ(p["eq"].dump(), R"([{"freq":250.0,"gain_db":-2.0,"q":1.4},{"freq":3500,"gain_db":-1.5,"q":1.2}])");
    EXPECT_EQ(p["presence_bell"]["gain_db"], 1.0) << "house holds no presence bell, so the analysis's stays";

    ChainOverrides explicit_target;
    explicit_target.target_lufs = -11.0;
    p = analysed();
    apply_overrides(p, explicit_target, &preset);
    // The option beats the preset's -9 and, being a double, prints with its decimal.
    EXPECT_EQ(p["target_lufs"].dump(), "-11.0");
}

// A null in a preset is an instruction to remove the stage, unlike an absent key, which keeps what
// the analysis proposed.
TEST(ChainOverrides, PresetNullsSwitchStagesOff) {
    const Json preset = *presets::get_preset("minimal_dynamic");
    Json p = analysed();
    apply_overrides(p, ChainOverrides{}, &preset);
    EXPECT_TRUE(p["presence_bell"].is_null());
    EXPECT_TRUE(p["high_shelf"].is_null());
    EXPECT_TRUE(p["mid_body_bell"].is_null());
    // This preset brings no band of its own, so the one left is the analysis's.
    EXPECT_EQ(p["eq"].size(), 1u);
}

TEST(ChainOverrides, WithoutPresetTheTargetIsAlwaysTheOption) {
    Json p = analysed();
    apply_overrides(p, ChainOverrides{}, nullptr);
    // The analysis proposed -9.5, but without a preset the option's default of -8.0 replaces it
    // even when the user gave no target.
    EXPECT_EQ(p["target_lufs"].dump(), "-8.0");
    EXPECT_EQ(p["ceiling"], -0.8) << "the default ceiling and target leave the analysis's ceiling";
    EXPECT_FALSE(p.contains("normalize"));
}

TEST(ChainOverrides, CeilingFollowsAnExplicitTargetUnlessGiven) {
    struct Case {
        double target, ceiling;
        double want;
    };
    // A target of -13 or quieter lowers the default ceiling of -0.5 to -1.0: -13.0 still counts
    // and -12.9 no longer does. A ceiling of -0.3 differs from the default, so it is kept at any
    // target.
    const Case cases[] = {
        {-14.0, -0.5, -1.0}, {-13.0, -0.5, -1.0}, {-12.0, -0.5, -0.5}, {-12.9, -0.5, -0.5},
        {-14.0, -0.3, -0.3}, {-12.0, -0.3, -0.3}, {-8.0, -0.3, -0.3},
    };
    for (const Case& c : cases) {
        ChainOverrides o;
        o.target_lufs = c.target;
        o.ceiling_db = c.ceiling;
        Json p = analysed();
        apply_overrides(p, o, nullptr);
        EXPECT_EQ(p["ceiling"], c.want) << c.target << " " << c.ceiling;
    }
    // The preset's ceiling gives way to an explicit target's.
    const Json preset = *presets::get_preset("home_listening_complex");
    ChainOverrides o;
    o.target_lufs = -12.0;
    Json p = analysed();
    apply_overrides(p, o, &preset);
    // The target is above -13, so the result is the default -0.5 and not the preset's value.
    EXPECT_EQ(p["ceiling"], -0.5);
}

TEST(ChainOverrides, StageOptionsAndNoNormalize) {
    ChainOverrides o;
    o.no_normalize = true;
    o.punch_db = 3.0;
    o.sub_boost_db = 2.0;
    o.presence_db = -1.0;
    o.air_db = 1.5;
    // Starts from an empty chain, so each stage below has to be built whole from its single
    // option.
    Json p = Json::object();
    apply_overrides(p, o, nullptr);
    EXPECT_EQ(p["normalize"], false);
    EXPECT_EQ(p["transient_shape"].dump(), R"({"cut_hz":150.0,"boost_db":3.0,"fast_ms":3.0,"slow_ms":80.0})");
    EXPECT_EQ(p["sub_shelf"].dump(), R"({"freq":70.0,"gain_db":2.0})");
    EXPECT_EQ(p["presence_bell"].dump(), R"({"freq":4000.0,"gain_db":-1.0,"q":1.0})");
    // The air option is realised as a band in the equalizer list and not as a shelf. The shelf is
    // set to null so that the two do not lift the same range together.
    EXPECT_TRUE(p["high_shelf"].is_null());
    EXPECT_EQ(p["eq"].dump(), R"([{"freq":16500.0,"gain_db":1.5,"q":1.5}])") << "the list is made when missing";
}

// The order is the explicit option, then the preset, then none. An empty result lets the analysis
// run without a requested target.
TEST(ChainOverrides, AnalysisTarget) {
    const Json preset = *presets::get_preset("ambient");
    ChainOverrides o;
    EXPECT_FALSE(analysis_target(o, nullptr).has_value());
    EXPECT_EQ(analysis_target(o, &preset), -14.0);
    o.target_lufs = -10.0;
    EXPECT_EQ(analysis_target(o, &preset), -10.0);
    EXPECT_EQ(analysis_target(o, nullptr), -10.0);
}

}  // namespace
}  // namespace velmora::cli
