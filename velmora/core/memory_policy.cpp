/*
 * Estimates in double precision what decoding a whole source would occupy and compares that with
 * the streaming budget.
 */
#include "velmora/core/memory_policy.hpp"

#include "velmora/core/errors.hpp"

#include <cmath>
#include <limits>

namespace velmora {

std::int64_t estimate_full_buffer_bytes(const SourceShape& shape, double scratch_multiplier) {
    if (!std::isfinite(scratch_multiplier) || scratch_multiplier < 0.0) {
        throw ValueError("scratch_multiplier must be a finite non-negative number");
    }
    const double bytes = static_cast<double>(shape.frames) * static_cast<double>(shape.channels) *
                         DECODED_SAMPLE_BYTES * scratch_multiplier;
    // 2^63 is exactly representable; anything at or above it cannot be converted.
    constexpr double limit = 9223372036854775808.0;
    // Also catches an infinite product, before the cast below could overflow.
    if (bytes >= limit) return std::numeric_limits<std::int64_t>::max();
    if (!(bytes > 0.0)) return 0;
    return static_cast<std::int64_t>(bytes);  // truncates toward zero
}

// At 4 x 6 = 24 bytes a sample, the budget equals 134217728 samples: 67108864 stereo frames still
// fit, one more streams.
bool should_stream(const SourceShape& shape) {
    return estimate_full_buffer_bytes(shape) > STREAMING_MEMORY_BUDGET_BYTES;
}

}  // namespace velmora
