#pragma once
// Chain proposal: the `proposed` mastering chain of the analysis report.
//
// Fixed rules build the chain from the band shares, resonance peaks, loudness, loudness
// range, crest factor and correlation; the genre bucket's gates and the final-mix overlay
// then cap it, a clipped source loses its saturation, the true-peak ceiling follows the
// target, and finally the requested style is applied. Every operation returns a new
// chain and leaves its input unchanged.

#include "velmora/analysis/bands.hpp"
#include "velmora/analysis/classifier.hpp"
#include "velmora/analysis/final_mix_detector.hpp"
#include "velmora/analysis/problems.hpp"
#include "velmora/analysis/running_stats.hpp"
#include "velmora/core/json.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::analyzer {

/// Loudness that drives saturation and density when no target is given (LUFS).
inline constexpr double DEFAULT_REFERENCE_LUFS = -9.0;
/// Loudness target written into the chain when no target is given (LUFS).
inline constexpr double DEFAULT_TARGET_LUFS = -8.0;

/// Inputs of propose_chain. Shares are the 4-decimal band shares.
struct ProposalInputs {
    std::vector<Problem> problems;
    std::string mode = "digital";  ///< "digital" or "vinyl"
    SpectralShares spectral;
    double lra = 0.0;     ///< LU, 0.0 when not measured
    double lufs = -14.0;  ///< may be -inf (silence)
    double crest = 12.0;  ///< dB, >= 0
    double stereo_correlation = 1.0;
    std::size_t channels = 2;
    std::vector<HarshnessPeak> harshness_peaks;  ///< most prominent first
    std::optional<classifier::GenreDetection> genre_detection;
    std::optional<final_mix::FinalMixSignal> final_mix;
    std::optional<double> target_lufs;  ///< explicit target, LUFS
};

/// The chain, with the private keys `_applied_bucket` (name or null) and `_applied_gates`
/// (texts) at the end; the analysis moves both out of the chain into the report.
Json propose_chain(const ProposalInputs& in);

/// The style ("neutral", "gentle", "aggressive"; anything else acts as neutral) applied
/// to a proposed chain. `explicit_target`: the target came from the caller and stays.
Json apply_style(const Json& chain, const std::string& style, bool explicit_target);

/// {threshold_db, ratio, attack_ms, release_ms, knee_db, pd_factor, makeup_db}.
Json propose_compression(double lra, double lufs, double crest);
/// {enabled, density, drive_db, ceiling_db}; `ref` the reference loudness (LUFS).
Json propose_density_push(double lufs, double crest, double ref = DEFAULT_REFERENCE_LUFS);
/// -1.0 dBTP for targets at or below -13.0 LUFS, else -0.5.
double ceiling_for_target(double target_lufs);
/// Sets `ceiling` from the chain's `target_lufs` (absent -8.0) and, when the density
/// push is an object, its `ceiling_db` to the same value.
Json sync_ceiling(const Json& chain);
/// Caps the chain by a bucket's gates; returns the new chain and the texts of the gates
/// that acted. A bucket without gates changes nothing.
std::pair<Json, std::vector<std::string>> apply_bucket_gates(const Json& chain, const std::string& bucket,
                                                             bool explicit_target);
/// Makes the chain gentler for a finished master; no change unless `is_final_mix`.
std::pair<Json, std::vector<std::string>> apply_final_mix_overlay(const Json& chain,
                                                                  const final_mix::FinalMixSignal& signal,
                                                                  bool explicit_target);

}  // namespace velmora::analyzer
