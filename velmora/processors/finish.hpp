#pragma once
// Kept apart from StatefulFinish on purpose: its width works on the whole track's spectrum, and warmth runs first.
// The Finish: body shelf, presence bell, warmth, air shelf and frequency-dependent width,
// each with its own bypass, configured by an object laid over FINISH_FACTORY_DEFAULTS.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/json.hpp"

#include <vector>

namespace velmora::processors {

/// A floating-point failure detected in a result (a non-finite sample).
class FloatingPointError : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "FloatingPointError"; }
};

/// Runs the Finish. `settings` may be null; its keys win over the defaults. Stages, each
/// unless its `*_bypass` is truthy: body (low shelf 100 Hz, body_db in [-2, 3]), presence
/// (bell 3000 Hz, Q 1, presence_db in [-3, 3]), warmth (amount in [0, 1]), air (high shelf
/// 14 kHz, slope 0.5, air_db in [0, 4]) and width (amount in [0, 1]).
///
/// Refusals (ValueError), checked before the bypass: no channels "audio must have shape
/// (frames, 2) stereo"; a non-finite sample "audio must contain finite numeric samples";
/// sample_rate <= 0 "sample_rate must be a positive integer". Then: more than two channels
/// with the width active "Finish width requires mono or stereo audio"; a setting that is not
/// a number; settings neither object nor null (TypeError). A non-finite result throws
/// FloatingPointError "Finish produced non-finite output". No frames or `bypass`: a copy.
AudioBuffer apply_finish(const AudioBuffer& audio, int sample_rate, const Json& settings);
/// The same on a buffer the caller gives up, worked in place.
AudioBuffer apply_finish(AudioBuffer&& audio, int sample_rate, const Json& settings);

/// The warmth filter: 63-tap Kaiser (beta 8) low-pass at half Nyquist, unity gain at DC;
/// the FIR of the warmth's 2x up- and down-sampling.
const std::vector<double>& warmth_halfband_taps();

/// Warmth: up-sample by 2, shape u + 0.2 u^3 - 0.05 u^5, down-sample by 2, and blend
/// `amount` of the difference into the input. amount 0 or no frames: a copy.
AudioBuffer finish_warmth(const AudioBuffer& audio, double amount);

/// Width: over the exact bins of the whole side signal's transform, the side is removed up to
/// 150 Hz, faded in linearly to 500 Hz and raised above by 1 + 0.25 * amount; mid untouched. No frames or
/// fewer than two channels: a copy.
AudioBuffer finish_width(const AudioBuffer& audio, int sample_rate, double amount);

}  // namespace velmora::processors
