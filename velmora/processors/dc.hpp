#pragma once
// DC removal: the whole-window offset removal and the one-pole DC blocker.

#include "velmora/core/audio_buffer.hpp"

#include <vector>

namespace velmora::processors {

/// Every sample minus its channel's mean over the whole window (empty input: a copy).
AudioBuffer remove_dc_offset(const AudioBuffer& audio);

/// One-pole DC blocker per channel: y[n] = x[n] - x[n-1] + R y[n-1] from zero state, with
/// R = exp(-2 pi cutoff_hz / sample_rate), so the -3 dB point sits at the cutoff and the
/// first output sample equals the first input sample. Empty input: a copy.
AudioBuffer dc_block(const AudioBuffer& audio, int sample_rate, double cutoff_hz = 5.0);
/// The same on a buffer the caller gives up, filtered in place.
AudioBuffer dc_block(AudioBuffer&& audio, int sample_rate, double cutoff_hz = 5.0);
/// The same for one channel given as a plain array.
std::vector<double> dc_block(const std::vector<double>& x, int sample_rate, double cutoff_hz = 5.0);

}  // namespace velmora::processors
