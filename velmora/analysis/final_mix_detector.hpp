#pragma once
// Final-mix detector: is a quiet track a finished master whose wide dynamics belong to
// the music, or a rough mix exported quietly? Judged from the crest factor at the
// track's loudness and the smoothness of its band shares (skipped for vinyl rips).

#include "velmora/analysis/bands.hpp"
#include "velmora/core/json.hpp"

#include <string>

namespace velmora::final_mix {

struct FinalMixSignal {
    bool is_final_mix = false;
    double confidence = 0.0;
    std::string reason;

    Json to_json() const;  ///< {is_final_mix, confidence, reason}
};

/// Largest band share / median share (the middle one of five); +inf when the median
/// is 0 or below.
double spectral_smoothness(const analyzer::SpectralShares& shares);

/// `lufs` integrated loudness (-inf for silence), `crest` dB (0.0 for silence), `mode`
/// "digital" or "vinyl".
FinalMixSignal detect_final_mix(double lufs, double crest, const analyzer::SpectralShares& shares,
                                const std::string& mode = "digital");

}  // namespace velmora::final_mix
