#include "velmora/analysis/loudness_suggestions.hpp"

#include "velmora/core/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace velmora::loudness;
using velmora::Json;

// A 3-second series every 0.1 s from 0 to `end_s`, level given by level(t).
template <typename Fn>
LoudnessSeries series(double end_s, Fn level) {
    LoudnessSeries out;
    for (int i = 0; i / 10.0 <= end_s; ++i) out.emplace_back(i / 10.0, level(i / 10.0));
    return out;
}

// Flat at `before` until `step_s`, then flat at `after`, over 0..end_s.
LoudnessSeries step(double before, double after, double step_s = 60.0, double end_s = 120.0) {
    return series(end_s, [=](double t) { return t < step_s ? before : after; });
}

TEST(ShortTermLoudness, RunsOf31Values) {
    LoudnessSeries momentary;
    for (int i = 0; i < 30; ++i) momentary.emplace_back(i / 10.0, -14.0);
    EXPECT_TRUE(aggregate_short_term_loudness(momentary).empty());  // 3.0 s: one value short

    momentary.emplace_back(3.0, -14.0);
    auto out = aggregate_short_term_loudness(momentary);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, 3.0);
    EXPECT_NEAR(out[0].second, -14.0, 1e-9);

    // Energy mean, not level mean: one value 10 dB up in 31 lifts the run by 10log10(40/31).
    momentary[5].second = -4.0;
    EXPECT_NEAR(aggregate_short_term_loudness(momentary)[0].second, -14.0 + 10.0 * std::log10(40.0 / 31.0), 1e-9);

    // Out of order and a repeated time: sorted, and the later of equal times wins.
    LoudnessSeries shuffled(momentary.rbegin(), momentary.rend());
    shuffled.emplace_back(0.5, -14.0);  // replaces the -4.0 at 0.5 s
    out = aggregate_short_term_loudness(shuffled);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].second, -14.0, 1e-9);

    momentary[7].second = std::nan("");
    EXPECT_TRUE(aggregate_short_term_loudness(momentary).empty());
    momentary[7] = {std::numeric_limits<double>::infinity(), -14.0};
    EXPECT_TRUE(aggregate_short_term_loudness(momentary).empty());
}

TEST(ShortTermLoudness, SilenceAfterALoudPassage) {
    // 20 s at -6 LUFS, then 4 s at the meter's floor.
    const double floor = -200.691;
    LoudnessSeries momentary;
    for (int i = 0; i <= 240; ++i) momentary.emplace_back(i / 10.0, i <= 200 ? -6.0 : floor);
    const auto out = aggregate_short_term_loudness(momentary);
    ASSERT_EQ(out.size(), 241u - 30u);
    for (const auto& [t, l] : out) {
        if (t - 3.0 > 20.0) {
            EXPECT_NEAR(l, floor, 1e-9) << t;  // the run holds floor values only
        }
    }
    EXPECT_NEAR(out.back().second, floor, 1e-9);
}

TEST(LevelChanges, StepsAndTheirAdjustments) {
    struct Case {
        double before, after;
        std::size_t count;
        double adjustment;
        const char* strength;
    };
    const Case cases[] = {
        {-14.0, -10.0, 1, -2.0, "strong"}, {-10.0, -15.0, 1, 2.0, "strong"},  // -5 dB change, clamped
        {-14.0, -12.4, 1, -0.8, "mixed"},                                     // +1.6 dB: below the strong change
        {-14.0, -12.6, 0, 0.0, ""},                                           // +1.4 dB: no candidate
        {-14.0, -14.0, 0, 0.0, ""},                                           // constant
    };
    for (const auto& c : cases) {
        const auto out = detect_level_change_suggestions(step(c.before, c.after));
        ASSERT_EQ(out.size(), c.count) << c.before << " -> " << c.after;
        if (c.count == 0) continue;
        const auto& s = out[0];
        // Every point from 57.0 s (after window starting at the step) to 60.0 s sees the
        // full change; spacing keeps the earliest.
        EXPECT_EQ(s.time_seconds, 57.0);
        EXPECT_NEAR(s.evidence.detected_change_db, c.after - c.before, 1e-12);
        EXPECT_NEAR(*s.recommended_adjustment_db, c.adjustment, 1e-12);
        EXPECT_EQ(s.evidence_strength, c.strength);
        EXPECT_EQ(s.evidence.before_lufs, c.before);
        EXPECT_EQ(s.evidence.after_lufs, c.after);
    }

    const auto one = detect_level_change_suggestions(step(-14.0, -10.0));
    EXPECT_EQ(one[0].to_dict().dump(),
              R"({"time_seconds":57.0,"kind":"suggestion","evidence_strength":"strong","evidence":)"
              R"({"window_seconds":12.0,"before_lufs":-14.0,"after_lufs":-10.0,"detected_change_db":4.0},)"
              R"("recommended_adjustment_db":-2.0,"active_gain_db":null})");
}

TEST(LevelChanges, RangesDecideTheEvidence) {
    // Before the step the level alternates over 0.7 dB: still a candidate, but "mixed".
    auto wobbly = series(120.0, [](double t) {
        if (t >= 60.0) return -10.0;
        return (static_cast<int>(std::lround(t * 10.0)) % 2) ? -13.3 : -14.0;
    });
    auto out = detect_level_change_suggestions(wobbly);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].evidence_strength, "mixed");
    EXPECT_NEAR(out[0].evidence.before_lufs, -13.65, 1e-9);  // even count: mean of the middle two

    // A range above 1.0 dB disqualifies the window.
    auto noisy = series(120.0, [](double t) {
        if (t >= 60.0) return -10.0;
        return (static_cast<int>(std::lround(t * 10.0)) % 2) ? -12.9 : -14.0;
    });
    EXPECT_TRUE(detect_level_change_suggestions(noisy).empty());

    // Non-finite input gives nothing.
    auto bad = step(-14.0, -10.0);
    bad[100].second = std::nan("");
    EXPECT_TRUE(detect_level_change_suggestions(bad).empty());
    EXPECT_TRUE(detect_level_change_suggestions({{5.0, -14.0}}).empty());  // a single point: cap 0
}

TEST(LevelChanges, SpacingKeepsTheStrongest) {
    struct Case {
        double second_step;  // dB, the first is +2.0 at 60 s; the second comes 30 s later
        double kept_change;
        double kept_time;
    };
    const Case cases[] = {{3.0, 3.0, 87.0}, {-2.0, 2.0, 57.0}};  // equal |change|: the earlier one
    for (const auto& c : cases) {
        auto s = series(300.0,
                        [&](double t) { return -14.0 + (t >= 60.0 ? 2.0 : 0.0) + (t >= 90.0 ? c.second_step : 0.0); });
        const auto out = detect_level_change_suggestions(s);
        ASSERT_EQ(out.size(), 1u) << c.second_step;
        EXPECT_NEAR(out[0].evidence.detected_change_db, c.kept_change, 1e-12);
        EXPECT_EQ(out[0].time_seconds, c.kept_time);
    }

    // retain_strongest_by_spacing on its own: exactly 45 s apart is far enough.
    auto make = [](double t, double change) {
        LevelChangeSuggestion s;
        s.time_seconds = t;
        s.evidence.detected_change_db = change;
        return s;
    };
    const auto kept =
        retain_strongest_by_spacing({make(10.0, 2.0), make(55.0, -3.0), make(99.0, 4.0), make(30.0, 5.0)});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].time_seconds, 30.0);
    EXPECT_EQ(kept[1].time_seconds, 99.0);  // 55.0 is 25 s from 30.0; 10.0 is 20 s from it
}

TEST(LevelChanges, HourlyCapFromTheSpan) {
    // +3 dB at 40 s and +2 dB at 100 s, 60 s apart.
    auto two_steps = [](double end_s) {
        return series(end_s, [](double t) { return -14.0 + (t >= 40.0 ? 3.0 : 0.0) + (t >= 100.0 ? 2.0 : 0.0); });
    };
    auto at_150 = two_steps(150.0);
    ASSERT_EQ(at_150.back().first, 150.0);
    auto out = detect_level_change_suggestions(at_150);
    ASSERT_EQ(out.size(), 1u);  // ceil(24 * 150 / 3600) = 1
    EXPECT_NEAR(out[0].evidence.detected_change_db, 3.0, 1e-12);

    auto at_150_1 = at_150;
    at_150_1.emplace_back(150.1, -9.0);
    out = detect_level_change_suggestions(at_150_1);
    ASSERT_EQ(out.size(), 2u);  // ceil of just over 1
    EXPECT_LT(out[0].time_seconds, out[1].time_seconds);
}

TEST(LevelChangeRecord, FromDict) {
    const Json good = Json::parse(R"({"time_seconds":57.0,"kind":"suggestion","evidence_strength":"weak",
        "evidence":{"window_seconds":12.0,"before_lufs":-14.0,"after_lufs":-10.0,"detected_change_db":4.0},
        "active_gain_db":1.0,"extra":"ignored"})");
    const auto s = LevelChangeSuggestion::from_dict(good);
    EXPECT_EQ(s.evidence_strength, "weak");
    EXPECT_FALSE(s.recommended_adjustment_db.has_value());
    EXPECT_EQ(s.to_dict().dump(),
              R"({"time_seconds":57.0,"kind":"suggestion","evidence_strength":"weak","evidence":)"
              R"({"window_seconds":12.0,"before_lufs":-14.0,"after_lufs":-10.0,"detected_change_db":4.0},)"
              R"("recommended_adjustment_db":null,"active_gain_db":null})");

    // Texts and booleans convert.
    Json texts = good;
    texts["time_seconds"] = " 12.5 ";
    texts["evidence"]["window_seconds"] = true;
    texts["recommended_adjustment_db"] = "-1.5";
    const auto t = LevelChangeSuggestion::from_dict(texts);
    EXPECT_EQ(t.time_seconds, 12.5);
    EXPECT_EQ(t.evidence.window_seconds, 1.0);
    EXPECT_EQ(t.recommended_adjustment_db, -1.5);

    struct Case {
        const char* name;
        Json value;
        const char* message;
    };
    auto with = [&](const char* key, Json v) {
        Json j = good;
        j[key] = std::move(v);
        return j;
    };
    Json no_evidence_key = good;
    no_evidence_key["evidence"].erase("after_lufs");
    Json no_time = good;
    no_time.erase("time_seconds");
    const Case cases[] = {
        {"not an object", Json::array({1, 2}), "level change suggestion must be a mapping"},
        {"wrong kind", with("kind", "automation"), "malformed level change suggestion"},
        {"wrong strength", with("evidence_strength", "certain"), "malformed level change suggestion"},
        {"evidence not an object", with("evidence", 4.0), "malformed level change suggestion"},
        {"missing evidence key", no_evidence_key, "malformed level change suggestion"},
        {"missing time", no_time, "malformed level change suggestion"},
        {"time not a number", with("time_seconds", "soon"), "malformed level change suggestion"},
        {"time null", with("time_seconds", nullptr), "malformed level change suggestion"},
        {"hex text", with("time_seconds", "0x10"), "malformed level change suggestion"},
        {"nan text", with("time_seconds", "nan"), "level change suggestion values must be finite"},
        {"infinite adjustment", with("recommended_adjustment_db", "-inf"),
         "level change suggestion values must be finite"},
    };
    for (const auto& c : cases) {
        try {
            LevelChangeSuggestion::from_dict(c.value);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const velmora::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

}  // namespace
