#pragma once
// One scale between integer PCM and float samples: full scale of a signed b-bit sample is
// 2^(b-1). Decoding divides by it and integer output multiplies by it, clamping to the integer
// range, so an integer sample that was decoded leaves the output as the same integer.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace corvane_lib::player {

/// 2^(bits-1), for 1 <= bits <= 32.
constexpr double pcm_full_scale(int bits) { return static_cast<double>(std::uint64_t{1} << (bits - 1)); }

/// The signed `bits`-bit integer of a float sample: v x 2^(bits-1) rounded to nearest, clamped
/// to [-2^(bits-1), 2^(bits-1) - 1]; NaN is 0.
inline std::int64_t pcm_from_float(float v, int bits) {
    if (std::isnan(v)) return 0;
    const double full = pcm_full_scale(bits);
    const double scaled = std::clamp(static_cast<double>(v), -1.0, 1.0) * full;
    return static_cast<std::int64_t>(std::clamp(std::nearbyint(scaled), -full, full - 1.0));
}

}  // namespace corvane_lib::player
