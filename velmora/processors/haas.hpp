#pragma once
// Haas widener: a smoothly engaged fractional delay, configured by an object laid over
// HAAS_DEFAULTS.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/json.hpp"

#include <vector>

namespace velmora::processors {

/// Widens a stereo signal with a delayed copy: "side_comb" adds `depth` of the delayed side
/// to the side (mid untouched), "wide_comb" feeds each channel the other's delayed signal.
/// The delay glides from 0 to `delay_ms` with a 20 ms one-pole; both modes are trimmed so
/// the level stays put. `settings` may be null.
///
/// Refusals (ValueError), in this order: no channels "audio must have shape (frames,
/// channels)"; a non-finite sample "audio must contain only finite values"; sample_rate <= 0
/// "sample_rate must be positive"; more than two channels "Haas requires exactly two
/// channels"; a bad mode "mode must be 'side_comb' or 'wide_comb'"; delay_ms not finite or
/// outside [1, 20] "delay_ms must be between 1 and 20"; a non-finite depth "depth must be
/// finite" (depth is then clamped to [0, 1]). One channel, or a truthy `bypass`: the input
/// unchanged.
AudioBuffer apply_haas(const AudioBuffer& audio, int sample_rate, const Json& settings);
/// The same in place, with the same refusals (made before any sample changes); one channel or
/// a truthy `bypass` leaves `audio` as it is. Holds no copy of the track.
void apply_haas_inplace(AudioBuffer& audio, int sample_rate, const Json& settings);

/// Cubic Hermite value of `history[0..limit]` at position p; neighbour indices are clamped
/// into [0, limit].
double haas_hermite(const std::vector<double>& history, std::size_t limit, double p);

}  // namespace velmora::processors
