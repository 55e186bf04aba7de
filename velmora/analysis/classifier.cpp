/*
 * Sorts a track into a mastering bucket by how well its measured features fit each bucket's
 * profile. Every feature gives a fit between 0 and 1, the fits of a profile are combined into one
 * score, and the best bucket wins if it scores high enough and leads the runner-up clearly.
 * Otherwise the result is "unknown", with the best bucket kept as second choice. Features that
 * were not measured are left out of the score, so an incomplete vector can still be classified.
 */
#include "velmora/analysis/classifier.hpp"

#include "velmora/core/numfmt.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::classifier {

namespace {

constexpr double MIN_TEMPO_CONFIDENCE = 0.4;  // below it the bpm is not trusted
// With six features, five perfect fits and one at the floor still score 0.01^(1/6), about 0.46.
constexpr double FIT_FLOOR = 0.01;            // one bad feature lowers, never zeroes, a score
constexpr double MIN_MARGIN = 0.15;
constexpr double MIN_TOP_SCORE = 0.40;
constexpr double TEMPO_VARYING_PENALTY = 0.1;

}  // namespace

// Each feature is a key, a centre and a half width. A key that extract_for_profile() does not know
// is skipped without an error, so a misspelt one silently weakens its profile. classify_bucket()
// reads the two best entries, so at least two buckets must remain.
const std::vector<BucketProfile>& bucket_profiles() {
    static const std::vector<BucketProfile> profiles = {
        {"loud_club",
         {{"bpm", 137.5, 12.5},
          {"onset_density", 6.0, 2.0},
          {"rhythm_regularity", 0.85, 0.1},
          {"beat_strength", 0.65, 0.15},
          {"sub_plus_bass", 0.42, 0.07},
          {"lra", 4.0, 2.5}}},
        {"dynamic_club",
         {{"bpm", 119.0, 9.0},
          {"onset_density", 4.5, 1.5},
          {"rhythm_regularity", 0.8, 0.1},
          {"beat_strength", 0.5, 0.1},
          {"mid", 0.3, 0.05},
          {"lra", 6.0, 3.0}}},
        {"minimal_dynamic",
         {{"bpm", 125.0, 7.0},
          {"onset_density", 3.5, 1.5},
          {"rhythm_regularity", 0.8, 0.1},
          {"beat_strength", 0.4, 0.15},
          {"mid", 0.4, 0.05},
          {"sub", 0.09, 0.04},
          {"lra", 7.0, 3.0}}},
        {"home_listening_complex",
         {{"onset_density", 9.0, 3.0},
          {"rhythm_regularity", 0.45, 0.2},
          {"beat_strength", 0.4, 0.2},
          {"hi_mid", 0.2, 0.05},
          {"lra", 9.0, 4.0}}},
        {"ambient_dynamic",
         {{"bpm", 50.0, 30.0},
          {"onset_density", 1.0, 0.8},
          {"beat_strength", 0.1, 0.15},
          {"lra", 12.0, 5.0},
          {"crest", 18.0, 4.0}}},
    };
    return profiles;
}

Json GenreDetection::to_json() const {
    Json scores = Json::object();
    for (const auto& [name, score] : per_bucket_scores) scores[name] = score;
    return Json{{"bucket", bucket},
                {"confidence", confidence},
                {"second_choice", second_choice ? Json(*second_choice) : Json(nullptr)},
                {"score_margin", score_margin},
                {"per_bucket_scores", scores}};
}

// Has no per-bucket scores, unlike an "unknown" from classify_bucket(), which lists them all.
GenreDetection GenreDetection::undetected() { return GenreDetection{"unknown", 0.0, std::nullopt, 0.0, {}}; }

// Falls in a straight line from 1 at the centre to 0.5 at one half width and 0 at two. For a bpm
// of 137.5 with half width 12.5, 150 gives 0.5 and 162.5 gives 0.
double triangular_fit(double value, double centre, double half_width) {
    const double d = std::fabs(value - centre);
    const double h = half_width;
    if (d >= 2.0 * h) return 0.0;
    if (d >= h) return 0.5 * (1.0 - (d - h) / h);
    return 1.0 - 0.5 * d / h;
}

std::optional<double> extract_for_profile(const FeatureVector& v, const std::string& key) {
    if (key == "sub_plus_bass" || key == "sub" || key == "bass" || key == "mid" || key == "hi_mid" || key == "high") {
        if (!v.spectral_balance) return std::nullopt;
        const auto& s = *v.spectral_balance;
        if (key == "sub_plus_bass") return s.sub + s.bass;
        if (key == "sub") return s.sub;
        if (key == "bass") return s.bass;
        if (key == "mid") return s.mid;
        if (key == "hi_mid") return s.hi_mid;
        return s.high;
    }
    if (key == "bpm") return v.bpm;
    if (key == "tempo_confidence") return v.tempo_confidence;
    if (key == "onset_density") return v.onset_density;
    if (key == "rhythm_regularity") return v.rhythm_regularity;
    if (key == "beat_strength") return v.beat_strength;
    if (key == "lra") return v.lra;
    if (key == "crest") return v.crest;
    return std::nullopt;
}

double score_bucket(const FeatureVector& features, const BucketProfile& profile) {
    // A missing confidence counts as full trust, so a bpm without one is still used.
    const double tempo_confidence = features.tempo_confidence.value_or(1.0);
    double product = 1.0;
    int kept = 0;
    for (const auto& f : profile.features) {
        if (std::string(f.key) == "bpm" && tempo_confidence < MIN_TEMPO_CONFIDENCE) continue;
        const auto value = extract_for_profile(features, f.key);
        if (!value) continue;
        product *= std::max(triangular_fit(*value, f.centre, f.half_width), FIT_FLOOR);
        ++kept;
    }
    if (kept == 0) return 0.0;
    // The geometric mean keeps profiles with different numbers of usable features comparable; the
    // bare product would favour the shorter ones.
    return std::pow(product, 1.0 / kept);
}

GenreDetection classify_bucket(const FeatureVector& features) {
    const auto& profiles = bucket_profiles();
    std::vector<std::pair<std::string, double>> scores;
    for (const auto& p : profiles) scores.emplace_back(p.bucket, score_bucket(features, p));

    // Highest first; equal scores keep table order. A score that is not a number (from a
    // non-numeric feature) ranks last so the ordering stays well defined.
    auto rank_key = [](double score) { return std::isnan(score) ? -1.0 : score; };
    // A copy is sorted, so that per_bucket_scores below stays in table order.
    auto ranked = scores;
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](const auto& a, const auto& b) { return rank_key(a.second) > rank_key(b.second); });
    const auto& top = ranked[0];
    const auto& second = ranked[1];

    double margin = top.second - second.second;
    // Scores of 0.62 and 0.45 lead by 0.17, enough to decide; a varying tempo cuts that to 0.07
    // and the result becomes "unknown". Equal scores can even give -0.1, which is why the
    // confidence is clamped at 0 below.
    if (features.tempo_varying) margin -= TEMPO_VARYING_PENALTY;

    GenreDetection out;
    for (const auto& [name, score] : scores) out.per_bucket_scores.emplace_back(name, numfmt::round_to(score, 4));
    // The tests use unrounded numbers, so rounding cannot lift a score over a limit. Confidence
    // can be above 0 here: a best score of 0.35 against 0.10 is too low to name a bucket, yet
    // reports 0.25.
    if (margin < MIN_MARGIN || top.second < MIN_TOP_SCORE) {
        out.bucket = "unknown";
        out.confidence = std::max(0.0, margin);
        out.second_choice = top.first;
        out.score_margin = margin;
    } else {
        out.bucket = top.first;
        out.confidence = numfmt::round_to(margin, 4);
        out.second_choice = second.first;
        out.score_margin = numfmt::round_to(margin, 4);
    }
    return out;
}

}  // namespace velmora::classifier
