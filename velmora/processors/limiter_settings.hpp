#pragma once
// The limiter's settings in frames: what both limiter forms check at the door and the plan of a
// whole-buffer limiting. The limiter's own; callers use limiter.hpp and stateful_limiter.hpp.

#include "velmora/processors/limiter.hpp"

#include <cstddef>

namespace velmora::processors::detail {

/// Frames in `seconds` at `rate`, truncated toward zero (0 for nothing positive, at most about
/// 700 years at 44.1 kHz); ValueError "{name} must be finite" otherwise.
std::size_t frames_of(double seconds, double rate, const char* name);

/// ValueError "sample_rate must be positive" unless the rate is finite and positive, "sample_rate
/// is out of range" above 1 GHz.
void check_rate(double sample_rate);

/// The settings of one `limit_true_peak` call in frames.
struct PassPlan {
    std::size_t factor = 4;
    std::size_t lookahead = 0;  ///< L = 3 x attack frames
    double attack_coeff = 0.0;
    double release_coeff = 0.0;
    std::size_t chunk = 0;
    std::size_t overlap = 0;
};

/// The plan of `o` at `rate`; throws the ValueErrors limit_true_peak documents.
PassPlan plan_for(double rate, const TruePeakLimitOptions& o);

}  // namespace velmora::processors::detail
