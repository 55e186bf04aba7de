#pragma once
// Stand-ins for filter primitives that the signal-processing kit and the equaliser module
// provide. Every use in the dynamics processors goes through this one header, so the
// swap to the kit's versions touches nothing else. Semantics are the kit's: Butterworth
// sections by the bilinear transform with pre-warping, causal section filtering from zero
// state, the shelving biquad and the one-pole DC blocker of the equalisers.

#include "velmora/audio_buffer.hpp"

#include <array>
#include <string>
#include <vector>

namespace velmora::processors::tmp_filters {

/// Sections {b0, b1, b2, a0, a1, a2} with a0 = 1, applied first to last.
using sos = std::vector<std::array<double, 6>>;

/// Digital Butterworth of `order` as sections. `wn_normalized_to_nyquist` holds one edge
/// (lowpass, highpass) or two (bandpass), each in (0, 1). Throws ValueError otherwise.
std::vector<std::array<double, 6>> butter_sos(int order, std::vector<double> wn_normalized_to_nyquist,
                                              const std::string& btype /*lowpass|highpass|bandpass*/);

/// x through the cascade, causally, from zero state (direct form II transposed).
std::vector<double> sosfilt(const sos& s, const std::vector<double>& x);

/// Low shelf with the fixed slope 0.707, `freq` clamped to [1, 0.49 x rate], causal per
/// channel from zero state.
AudioBuffer low_shelf(const AudioBuffer& audio, double sample_rate, double freq, double gain_db);

/// One-pole DC blocker: y[n] = x[n] - x[n-1] + R y[n-1], R = exp(-2 pi cutoff / rate), per
/// channel from zero state.
AudioBuffer dc_block(const AudioBuffer& audio, double sample_rate, double cutoff_hz = 5.0);

}  // namespace velmora::processors::tmp_filters
