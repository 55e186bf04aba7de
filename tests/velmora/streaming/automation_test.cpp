// Gain automation: the curve's edge cases as one table, the readers' exact error texts,
// and the frame-based forms against the time-based one.
#include "velmora/streaming/automation.hpp"

#include "velmora/core/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmora::AutomationPoint;
using velmora::AutomationSpec;
using velmora::Json;

// One curve: the raw points, the ramp length in seconds, and the gain expected at chosen times.
// Points are given unnormalised, so a case can also cover clamping and duplicates.
struct CurveCase {
    const char* name;
    std::vector<AutomationPoint> points;
    double ramp;
    std::vector<std::pair<double, double>> expect;  // (seconds, dB)
};

class AutomationCurve : public ::testing::TestWithParam<CurveCase> {};

TEST_P(AutomationCurve, GainAtTime) {
    const CurveCase& c = GetParam();
    const double duration = 300.0;
    // The cap of 2 dB applies to all cases, which is why gains of 5 and -7 read back as 2 and -2.
    const AutomationSpec spec = velmora::normalize_automation(c.points, duration, c.ramp, 2.0);
    for (const auto& [t, db] : c.expect) {
        EXPECT_NEAR(velmora::gain_at_time(spec, t, duration), db, 1e-12) << "at " << t << " s";
    }
}

// A point far from the one before holds the old gain and ramps in just before its own time: 2 dB
// at 20 s with an 8 s ramp starts at 12 s and reads 1 dB at 16 s. When the gap is short the ramp
// fills it all, even if the gap exceeds the ramp length: a first point at 12 s already reads 1 dB
// at 6 s. A ramp of zero steps exactly at the point, so 9.999 s is still 0 dB.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, AutomationCurve,
    ::testing::Values(
        CurveCase{"no_points", {}, 8.0, {{0.0, 0.0}, {150.0, 0.0}}},
        CurveCase{"first_point_holds_then_ramps",
                  {{20.0, 2.0}},
                  8.0,
                  {{0.0, 0.0}, {12.0, 0.0}, {16.0, 1.0}, {20.0, 2.0}, {100.0, 2.0}}},
        CurveCase{"first_point_close_ramps_from_zero", {{12.0, 2.0}}, 8.0, {{0.0, 0.0}, {6.0, 1.0}, {12.0, 2.0}}},
        CurveCase{"close_points_ramp_over_whole_interval",
                  {{60.0, 1.0}, {70.0, -1.0}},
                  8.0,
                  {{52.0, 0.0}, {56.0, 0.5}, {60.0, 1.0}, {65.0, 0.0}, {70.0, -1.0}, {299.0, -1.0}}},
        CurveCase{"far_points_hold_then_ramp",
                  {{60.0, 1.0}, {200.0, -1.0}},
                  8.0,
                  {{61.0, 1.0}, {192.0, 1.0}, {196.0, 0.0}, {200.0, -1.0}}},
        CurveCase{"zero_ramp_steps",
                  {{10.0, 1.0}, {20.0, -1.0}},
                  0.0,
                  {{9.999, 0.0}, {10.0, 1.0}, {19.999, 1.0}, {20.0, -1.0}}},
        CurveCase{"gains_clamped_to_cap", {{100.0, 5.0}, {200.0, -7.0}}, 8.0, {{100.0, 2.0}, {200.0, -2.0}}},
        CurveCase{"later_duplicate_wins", {{50.0, 1.0}, {50.0, -1.5}}, 8.0, {{50.0, -1.5}}},
        CurveCase{"beyond_duration_reads_duration", {{20.0, 2.0}}, 8.0, {{1e6, 2.0}, {-5.0, 0.0}}}),
    [](const auto& p) { return std::string(p.param.name); });

// The input mixes the forms the reader accepts: a number as text, whole numbers, and `true` read
// as a cap of 1.0. Both points at 30 s are valid alone; the first would be capped from 1.5 to 1.0,
// but the later -0.5 replaces it.
TEST(AutomationSpecDict, RoundTripsAndNormalises) {
    const Json wire = {{"points",
                        {{{"time_seconds", 30.0}, {"gain_db", "1.5"}},
                         {{"time_seconds", 10}, {"gain_db", 9}},
                         {{"time_seconds", 30.0}, {"gain_db", -0.5}}}},
                       {"ramp_seconds", 8},
                       {"max_gain_db", true}};
    const AutomationSpec spec = AutomationSpec::from_dict(wire);
    const std::vector<AutomationPoint> expected = {{10.0, 1.0}, {30.0, -0.5}};  // sorted, capped at 1, later wins
    EXPECT_EQ(spec.points, expected);
    EXPECT_EQ(spec.max_gain_db, 1.0);
    // Comparing the dumped text also fixes the member order and shows that whole numbers come back
    // as floats, 8 as 8.0.
    EXPECT_EQ(spec.to_dict().dump(),
              R"({"points":[{"time_seconds":10.0,"gain_db":1.0},{"time_seconds":30.0,"gain_db":-0.5}],)"
              R"("ramp_seconds":8.0,"max_gain_db":1.0})");
    // Normalising an already normal spec must change nothing, or repeated trips over the wire
    // would drift.
    EXPECT_EQ(AutomationSpec::from_dict(spec.to_dict()), spec);
    EXPECT_EQ(AutomationSpec::from_dict(Json::object()), AutomationSpec{});
}

struct ReaderError {
    const char* name;
    Json value;
    const char* message;
};

class AutomationReaderErrors : public ::testing::TestWithParam<ReaderError> {};

// Another exception type is not caught here and fails the test as well, so the type is pinned
// along with the text.
TEST_P(AutomationReaderErrors, ExactText) {
    try {
        AutomationSpec::from_dict(GetParam().value);
        FAIL() << "accepted";
    } catch (const velmora::ValueError& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

// Json::array makes the list explicit, so a single point remains an array of one whatever kind of
// value it is.
Json one_point(Json point) { return Json{{"points", Json::array({std::move(point)})}}; }

// The wording depends on how a value is bad. A null time and a ramp of "fast" count as not finite,
// and so does the text "nan"; a missing gain, a time of 0 or an item that is no object makes the
// whole spec invalid. Zero is refused for a time, whereas ramp and cap are refused only below
// zero.
INSTANTIATE_TEST_SUITE_P(
    Texts, AutomationReaderErrors,
    ::testing::Values(
        ReaderError{"not_object", Json::array(), "automation spec must be a mapping"},
        ReaderError{"time_zero", one_point({{"time_seconds", 0}, {"gain_db", 1}}), "invalid automation spec"},
        ReaderError{"time_null", one_point({{"time_seconds", nullptr}, {"gain_db", 1}}), "time_seconds must be finite"},
        ReaderError{"gain_missing", one_point({{"time_seconds", 5}}), "invalid automation spec"},
        ReaderError{"gain_text_nan", one_point({{"time_seconds", 5}, {"gain_db", "nan"}}), "gain_db must be finite"},
        ReaderError{"item_not_object", one_point(3), "invalid automation spec"},
        ReaderError{"points_object", Json{{"points", Json::object()}}, "invalid automation spec"},
        ReaderError{"ramp_text", Json{{"ramp_seconds", "fast"}}, "ramp_seconds must be finite"},
        ReaderError{"ramp_negative", Json{{"ramp_seconds", -1}}, "ramp_seconds and max_gain_db must be non-negative"},
        ReaderError{"cap_negative", Json{{"max_gain_db", -0.5}}, "ramp_seconds and max_gain_db must be non-negative"}),
    [](const auto& p) { return std::string(p.param.name); });

// Returns the message so a refusal can be checked in one comparison. "no error" equals none of the
// expected texts, so a call that wrongly succeeds fails the comparison; exceptions other than
// ValueError pass through and fail the test.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const velmora::ValueError& e) {
        return e.what();
    }
    return "no error";
}

// The upper bound is exclusive: a point at 60 s in a 60 s file is refused. The duration is checked
// even when there are no points.
TEST(NormalizeAutomation, RefusesPointsOutsideTheDurationAndBadInput) {
    EXPECT_EQ(error_of([] {
                  velmora::normalize_automation(std::vector<AutomationPoint>{{60.0, 1.0}}, 60.0);
              }),
              "time_seconds must be greater than 0 and less than duration");
    EXPECT_EQ(error_of([] { velmora::normalize_automation(std::vector<AutomationPoint>{}, 0.0); }),
              "duration_seconds must be positive; ramp_seconds and max_gain_db must be non-negative");
    // This reader words its errors differently from from_dict: a missing gain and an item that is
    // no object share one text naming the required keys.
    EXPECT_EQ(error_of([] {
                  velmora::normalize_automation_json(Json::array({{{"time_seconds", 5}}}), 60.0);
              }),
              "points require time_seconds and gain_db");
    EXPECT_EQ(error_of([] { velmora::normalize_automation_json(Json::array({1}), 60.0); }),
              "points require time_seconds and gain_db");
    const AutomationSpec spec =
        velmora::normalize_automation_json(Json::array({{{"time_seconds", "30"}, {"gain_db", 3}}}), 60.0);
    // The text "30" is read as a number, and 3 dB is cut to the default cap of 2 dB.
    EXPECT_EQ(spec.points, (std::vector<AutomationPoint>{{30.0, 2.0}}));
}

TEST(GainAtFrames, AgreesWithGainAtTime) {
    const double rate = 100.0;
    const double duration = 120.0;
    const AutomationSpec spec = velmora::normalize_automation({{20.0, 2.0}, {30.0, -1.0}, {100.0, 0.5}}, duration);
    std::vector<double> positions;
    // At 100 frames per second these 353 positions run from -0.5 s to 129.74 s, past both ends of
    // the 120 s duration, so clamping is compared too. The step of 37 frames lands at varied
    // places on holds and ramps.
    for (double p = -50.0; p <= 13000.0; p += 37.0) positions.push_back(p);
    const auto gains = velmora::gain_at_frames(spec, positions, rate, duration);
    // Must stop the test on a mismatch, since the loop indexes `gains` by the positions' count.
    ASSERT_EQ(gains.size(), positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        EXPECT_DOUBLE_EQ(gains[i], velmora::gain_at_time(spec, positions[i] / rate, duration)) << positions[i];
    }
    EXPECT_EQ(error_of([&] { velmora::gain_at_frames(spec, positions, 0.0, duration); }),
              "duration_seconds and sample_rate must be positive");
}

// Frame 1600 is 16 s, halfway along the default 8 s ramp up to 20 s, hence 1 dB. Frames past the
// total read as the last frame and negative ones as the start.
TEST(ScheduleGain, ClampsFramesAndChecksTheDuration) {
    const AutomationSpec spec = velmora::normalize_automation({{20.0, 2.0}}, 30.0);
    const auto gain = velmora::schedule_gain(spec, 30.0, 100.0, 3000);
    EXPECT_DOUBLE_EQ(gain(1600), 1.0);
    EXPECT_DOUBLE_EQ(gain(3000), 2.0);
    EXPECT_DOUBLE_EQ(gain(1'000'000), gain(3000));
    EXPECT_DOUBLE_EQ(gain(-10), 0.0);
    // 3000 frames at 100 per second make 30 s. One millisecond of difference is refused, while
    // 1e-7 s passes as rounding.
    EXPECT_EQ(error_of([&] { velmora::schedule_gain(spec, 30.001, 100.0, 3000); }),
              "duration_seconds must match total_frames / sample_rate");
    EXPECT_NO_THROW(velmora::schedule_gain(spec, 30.0 + 1e-7, 100.0, 3000));
    EXPECT_EQ(error_of([&] { velmora::schedule_gain(spec, 30.0, 100.0, -1); }),
              "duration_seconds and sample_rate must be positive; total_frames must be a non-negative integer");
}

TEST(GainAtTime, RefusesBadDurationAndTime) {
    // The spec has no points and would give 0 dB everywhere, so the checks on duration and time
    // have to come before any shortcut for an empty curve.
    const AutomationSpec spec;
    EXPECT_EQ(error_of([&] { velmora::gain_at_time(spec, 1.0, 0.0); }), "duration_seconds must be positive");
    EXPECT_EQ(error_of([&] { velmora::gain_at_time(spec, std::nan(""), 10.0); }), "seconds must be finite");
}

}  // namespace
