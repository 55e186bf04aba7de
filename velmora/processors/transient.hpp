#pragma once
// Kept apart from StatefulTransientShaper on purpose: zero phase, scaled to the window's strongest hit.
// Kick transient shaper.

#include "velmora/core/audio_buffer.hpp"

namespace velmora::processors {

/// Boosts (or, with a negative boost_db, softens) the attacks of the low band below
/// `cut_hz`: the band is a zero-phase fourth-order Butterworth low-pass (cut_hz not
/// clamped); a fast and a slow one-pole follower (fast_ms, slow_ms) of its channel-mean
/// magnitude give the transient max(0, fast - slow), and the window's strongest transient
/// gets the whole boost, the others a share in proportion. Output = low * gain + (x - low).
///
/// boost_db exactly 0, or no transient at all: a copy. Throws ValueError for a cutoff not in
/// (0, sample_rate / 2) and for a signal of 15 frames or fewer.
AudioBuffer shape_kick_transients(const AudioBuffer& audio, int sample_rate, double cut_hz = 150.0,
                                  double boost_db = 4.0, double fast_ms = 3.0, double slow_ms = 80.0);
/// The same, working in the buffer handed over instead of a copy of it.
AudioBuffer shape_kick_transients(AudioBuffer&& audio, int sample_rate, double cut_hz = 150.0, double boost_db = 4.0,
                                  double fast_ms = 3.0, double slow_ms = 80.0);

}  // namespace velmora::processors
