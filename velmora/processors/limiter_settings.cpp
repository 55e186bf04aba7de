/*
 * Turns a limiter's settings in seconds and milliseconds into whole frames and smoothing
 * coefficients, rejecting unusable values on the way. The rate is checked first because each later
 * conversion multiplies by it. Each time setting goes through one shared conversion, so non-finite
 * results fail under the setting's own name.
 */
#include "velmora/processors/limiter_settings.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/numfmt.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace velmora::processors::detail {

namespace {

// Largest frame count any time setting may turn into (about 700 years at 44.1 kHz); keeps the
// float-to-integer conversions defined.
constexpr double kMaxFrames = 1e15;

}  // namespace

std::size_t frames_of(double seconds, double rate, const char* name) {
    const double v = seconds * rate;
    // NaN and infinity must be caught before the cast, since converting them to an integer is
    // undefined.
    if (!std::isfinite(v)) throw ValueError(std::string(name) + " must be finite");
    if (v <= 0.0) return 0;
    return static_cast<std::size_t>(std::min(v, kMaxFrames));
}

void check_rate(double sample_rate) {
    // The negated comparison also rejects NaN.
    if (!(sample_rate > 0.0) || !std::isfinite(sample_rate)) throw ValueError("sample_rate must be positive");
    if (sample_rate > 1e9) throw ValueError("sample_rate is out of range");
}

PassPlan plan_for(double rate, const TruePeakLimitOptions& o) {
    check_rate(rate);
    if (o.oversample < 1) throw ValueError("oversample must be positive");
    PassPlan p;
    p.factor = static_cast<std::size_t>(o.oversample);
    // At 44.1 kHz, 44.1 truncates to 44 attack frames, giving a lookahead of 132. Rates under 1
    // kHz would truncate to zero, hence the floor of one.
    const std::size_t attack = std::max<std::size_t>(1, frames_of(0.001, rate, "sample_rate"));
    p.lookahead = 3 * attack;
    p.attack_coeff = std::exp(-1.0 / static_cast<double>(attack));
    // A zero or negative release becomes one frame, a coefficient of about 0.368.
    const std::size_t release = std::max<std::size_t>(1, frames_of(o.release_ms / 1000.0, rate, "release_ms"));
    p.release_coeff = std::exp(-1.0 / static_cast<double>(release));
    p.chunk = frames_of(o.chunk_seconds, rate, "chunk_seconds");
    if (p.chunk < 1) throw ValueError("chunk_seconds must give at least one frame");
    p.overlap = frames_of(o.overlap_seconds, rate, "overlap_seconds");
    // At 44.1 kHz this is 264 frames, twice the lookahead.
    const std::size_t smallest = frames_of(0.006, rate, "sample_rate");
    if (p.overlap < smallest)
        throw ValueError("overlap_seconds=" + numfmt::float_repr(o.overlap_seconds) +
                         " is below the limiter's lookahead window (" +
                         numfmt::fixed(static_cast<double>(smallest) / rate, 3) + "s); boundary peaks would leak");
    return p;
}

}  // namespace velmora::processors::detail
