#pragma once
// Vinyl cleanup: the recommendation carried by every analysis report, and the AR-model click
// repair behind the engine's `cleanup` command.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/json.hpp"

#include <optional>
#include <vector>

namespace velmora::processors {

/// {status, reason}: "not_needed" at a noise floor <= -65 dBFS; above -55 dBFS "needed", or
/// "borderline" for a continuous track (lra given and < 5 LU); "borderline" in between.
Json assess_vinyl_cleanup(double noise_floor_db, std::optional<double> lra);

/// Burg's method: p coefficients c with x[n] ~ c1*x[n-1] + ... + cp*x[n-p]. All zero when the
/// signal has at most p + 1 samples; the recursion stops early (keeping what it found) when the
/// error energy falls below 1e-18, so digital silence gives all zeros.
std::vector<double> estimate_ar_coefficients(const std::vector<double>& x, std::size_t order);

struct ClickRepairOptions {
    std::size_t order = 32;        ///< AR model order
    double threshold_sigma = 5.0;  ///< detection threshold in robust standard deviations
    std::size_t gap_samples = 8;   ///< click samples further apart than this start a new event
};

struct ClickRepairResult {
    AudioBuffer audio;      ///< repaired copy, same shape as the input
    long long click_count;  ///< click events over all channels, repaired or not
};

/// Finds samples unpredictable from both sides (forward and backward AR residuals), groups them
/// into events and bridges each event with a straight line between its neighbours. Events that
/// touch the first or last sample are counted but left alone; clicks within `order` samples of
/// either end are never found. A signal of at most 2 x order frames comes back unchanged.
ClickRepairResult repair_clicks_ar(const AudioBuffer& audio, int sample_rate, const ClickRepairOptions& options = {});

}  // namespace velmora::processors
