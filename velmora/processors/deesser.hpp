#pragma once
// Kept apart from StatefulDeEsser on purpose: a zero-phase split and block-rate gains need the whole window.
// Split-band de-esser for hi-hat and sibilance harshness.

#include "velmora/core/audio_buffer.hpp"

namespace velmora::processors {

/// Lowers the band above a split frequency while a resonant detector at `freq` (Hz, clamped
/// to [1000, 0.45 * sample_rate]; `q` clamped to [1, 8]) exceeds `threshold_db`: by half the
/// overshoot, at most `max_reduction_db`, with attack/release ballistics (ms) computed per
/// block of 8 to 256 samples (about a quarter of the attack time) and interpolated to the
/// sample rate. The gain is the same for every channel. The split is a zero-phase
/// second-order Butterworth high-pass at 0.7 * centre, clamped to [700, min(10000, 0.45 * rate)].
///
/// Empty input or max_reduction_db <= 0: a copy. Throws ValueError for 9 frames or fewer
/// (the split filter's edge extension) and for a non-finite attack_ms.
AudioBuffer de_ess(const AudioBuffer& audio, int sample_rate, double freq = 9500.0, double q = 3.0,
                   double threshold_db = -20.0, double max_reduction_db = 1.5, double attack_ms = 2.0,
                   double release_ms = 80.0);
/// The same, working in the buffer handed over instead of a copy of it.
AudioBuffer de_ess(AudioBuffer&& audio, int sample_rate, double freq = 9500.0, double q = 3.0,
                   double threshold_db = -20.0, double max_reduction_db = 1.5, double attack_ms = 2.0,
                   double release_ms = 80.0);

/// The de-esser's block length for an attack time: round(attack_ms / 1000 * rate / 4),
/// ties to even, limited to [8, 256]. Throws ValueError for a non-finite attack_ms.
std::size_t deess_block_size(double attack_ms, int sample_rate);

}  // namespace velmora::processors
