#pragma once
// Genre bucket classifier: sorts a track into one of five behavioural buckets (how loud
// and dense its master should be), or "unknown" when no bucket wins clearly.
//
// Each bucket's profile scores the feature vector by triangular fits combined in a
// geometric mean. Pure and deterministic.

#include "velmora/analysis/bands.hpp"
#include "velmora/core/json.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::classifier {

/// Features of one track. A missing value (none) is skipped by every profile.
struct FeatureVector {
    std::optional<double> bpm;                                 ///< beats per minute
    std::optional<double> tempo_confidence;                    ///< 0..1; absent counts as 1.0
    bool tempo_varying = false;                                ///< the tempo drifts
    std::optional<double> onset_density;                       ///< onsets per second
    std::optional<double> rhythm_regularity;                   ///< 0..1
    std::optional<double> beat_strength;                       ///< 0..1
    std::optional<analyzer::SpectralShares> spectral_balance;  ///< band shares
    std::optional<double> lra;                                 ///< loudness range, LU
    std::optional<double> crest;                               ///< sample peak over RMS, dB
};

/// One feature a profile looks at.
struct ProfileFeature {
    const char* key;
    double centre;
    double half_width;
};

/// One bucket's profile: its name and features, in scoring order.
struct BucketProfile {
    const char* bucket;
    std::vector<ProfileFeature> features;
};

/// The five profiles, in table order (also the order of `per_bucket_scores`).
const std::vector<BucketProfile>& bucket_profiles();

struct GenreDetection {
    std::string bucket;  ///< a profile's name or "unknown"
    double confidence = 0.0;
    std::optional<std::string> second_choice;  ///< none only in the undetected value
    double score_margin = 0.0;
    std::vector<std::pair<std::string, double>> per_bucket_scores;  ///< 4 decimals, table order

    /// {bucket, confidence, second_choice, score_margin, per_bucket_scores}.
    Json to_json() const;
    /// The value reported when detection did not run: "unknown", 0.0, none, 0.0, {}.
    static GenreDetection undetected();
};

/// Fit of `value` against a centre and half width h: 1.0 at the centre, 0.5 at one h,
/// 0.0 from 2h on, linear in between.
double triangular_fit(double value, double centre, double half_width);
/// The value of a profile key: "sub_plus_bass", a band key, or a vector field; none when
/// missing.
std::optional<double> extract_for_profile(const FeatureVector& features, const std::string& key);
/// Geometric mean of the profile's fits (each floored at 0.01), skipping missing values
/// and `bpm` when the tempo confidence is below 0.4; 0.0 when nothing was kept.
double score_bucket(const FeatureVector& features, const BucketProfile& profile);
/// Scores every bucket and picks the top one when it wins by at least 0.15 with a score
/// of at least 0.40.
GenreDetection classify_bucket(const FeatureVector& features);

}  // namespace velmora::classifier
