#include "velmora/analysis/classifier.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmora::classifier;
using velmora::analyzer::SpectralShares;

FeatureVector club_track() {
    FeatureVector v;
    v.bpm = 130.0;
    v.tempo_confidence = 0.9;
    v.tempo_varying = false;
    v.onset_density = 6.0;
    v.rhythm_regularity = 0.9;
    v.beat_strength = 0.7;
    v.spectral_balance = SpectralShares{0.2, 0.25, 0.35, 0.12, 0.08};
    v.lra = 4.0;
    v.crest = 9.0;
    return v;
}

TEST(Classifier, TriangularFit) {
    struct Case {
        double value, want;
    };
    // Centre 10, half width 2.
    const Case cases[] = {{10.0, 1.0}, {11.0, 0.75}, {9.0, 0.75}, {12.0, 0.5}, {13.0, 0.25}, {14.0, 0.0}, {30.0, 0.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(triangular_fit(c.value, 10.0, 2.0), c.want) << c.value;

    // The score floors a far-off feature at 0.01 instead of zeroing it.
    const BucketProfile one{"x", {{"lra", 4.0, 1.0}}};
    FeatureVector v;
    v.lra = 6.0;
    EXPECT_DOUBLE_EQ(score_bucket(v, one), 0.01);
    v.lra = 4.0;
    EXPECT_DOUBLE_EQ(score_bucket(v, one), 1.0);
    v.lra = std::nullopt;
    EXPECT_EQ(score_bucket(v, one), 0.0);  // every feature missing
}

TEST(Classifier, WorkedClubVector) {
    const auto d = classify_bucket(club_track());
    EXPECT_EQ(d.to_json().dump(),
              R"({"bucket":"loud_club","confidence":0.5749,"second_choice":"dynamic_club","score_margin":0.5749,)"
              R"("per_bucket_scores":{"loud_club":0.837,"dynamic_club":0.2621,"minimal_dynamic":0.1449,)"
              R"("home_listening_complex":0.1565,"ambient_dynamic":0.0182}})");
}

TEST(Classifier, LowTempoConfidenceIgnoresBpm) {
    auto v = club_track();
    v.tempo_confidence = 0.3;
    const auto d = classify_bucket(v);
    EXPECT_EQ(d.bucket, "loud_club");
    EXPECT_EQ(d.score_margin, 0.6252);
    EXPECT_EQ(d.confidence, 0.6252);

    // Absent confidence counts as 1.0: bpm is used.
    v.tempo_confidence = std::nullopt;
    EXPECT_EQ(classify_bucket(v).score_margin, 0.5749);
}

TEST(Classifier, UnknownWhenTheWinIsNotClear) {
    // A feature two profiles read with the same fit, and no other feature: an exact tie.
    FeatureVector tie;
    tie.beat_strength = 0.4;  // minimal_dynamic (0.4, 0.15) and home_listening (0.4, 0.2) both 1.0
    auto d = classify_bucket(tie);
    EXPECT_EQ(d.bucket, "unknown");
    EXPECT_EQ(d.score_margin, 0.0);
    EXPECT_EQ(d.confidence, 0.0);
    EXPECT_EQ(d.second_choice, "minimal_dynamic");  // first in table order among the tied

    // A drifting tempo takes 0.1 off the margin; a negative margin stays, confidence does not.
    auto v = club_track();
    v.tempo_varying = true;
    d = classify_bucket(v);
    EXPECT_EQ(d.bucket, "loud_club");
    EXPECT_EQ(d.score_margin, 0.4749);

    tie.tempo_varying = true;
    d = classify_bucket(tie);
    EXPECT_EQ(d.bucket, "unknown");
    EXPECT_DOUBLE_EQ(d.score_margin, -0.1);
    EXPECT_EQ(d.confidence, 0.0);

    // Top score below 0.40 with a large margin is still unknown, unrounded.
    FeatureVector weak;
    weak.crest = 18.0 + 4.0 * 1.3;  // only ambient_dynamic looks at crest: fit 0.35
    d = classify_bucket(weak);
    EXPECT_EQ(d.bucket, "unknown");
    EXPECT_EQ(d.second_choice, "ambient_dynamic");
    EXPECT_DOUBLE_EQ(d.score_margin, 0.5 * (1.0 - 0.3));
}

TEST(Classifier, RawMarginOfPointTwoWithDriftingTempo) {
    // ambient_dynamic reads only the crest (at its centre: 1.0); home_listening_complex only
    // hi_mid (0.4 half widths off: 0.8); every other bucket is floored far below.
    FeatureVector v;
    v.crest = 18.0;
    v.spectral_balance = SpectralShares{0.0, 0.0, 0.0, 0.2 + 0.05 * 0.4, 0.0};
    auto d = classify_bucket(v);
    ASSERT_EQ(d.per_bucket_scores[4].first, "ambient_dynamic");
    EXPECT_EQ(d.per_bucket_scores[4].second, 1.0);
    EXPECT_EQ(d.per_bucket_scores[3].second, 0.8);
    EXPECT_EQ(d.bucket, "ambient_dynamic");
    EXPECT_EQ(d.score_margin, 0.2);

    v.tempo_varying = true;
    d = classify_bucket(v);
    EXPECT_EQ(d.bucket, "unknown");
    EXPECT_NEAR(d.confidence, 0.1, 1e-12);
    EXPECT_EQ(d.second_choice, "ambient_dynamic");
}

TEST(Classifier, UndetectedValue) {
    EXPECT_EQ(
        GenreDetection::undetected().to_json().dump(),
        R"({"bucket":"unknown","confidence":0.0,"second_choice":null,"score_margin":0.0,"per_bucket_scores":{}})");
}

}  // namespace
