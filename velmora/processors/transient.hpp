#pragma once
// Kept apart from StatefulTransientShaper on purpose: zero phase, scaled to the window's strongest hit.
// Kick transient shaper.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/dsp/sos.hpp"

#include <memory>
#include <vector>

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

/// The shaper for a caller that makes the track chunk by chunk: each channel's low band is
/// filtered forwards as the chunks come (feed), the rest once the whole track has come (apply).
/// The samples are those of shape_kick_transients with a boost_db other than 0.
class KickTransients {
public:
    /// For a track of `frames` x `channels` (channels > 0); refuses what shape_kick_transients
    /// refuses for its cutoff and length.
    KickTransients(FrameCount frames, ChannelCount channels, int sample_rate, double cut_hz);
    KickTransients(const KickTransients&) = delete;  // the bands' passes refer to its members
    KickTransients& operator=(const KickTransients&) = delete;
    /// The next `frames` interleaved frames at `data` into channel c's low band, consecutive from
    /// the track's start; the first chunk holds more than 15 frames (or the whole track).
    void feed(ChannelCount c, const double* data, FrameCount frames);
    /// Once every channel has been fed the whole track: shapes `audio`, that track, in place.
    void apply(AudioBuffer& audio, int sample_rate, double boost_db, double fast_ms, double slow_ms);

private:
    dsp::Sos lowpass_;
    std::vector<std::vector<double>> work_;  // per channel: the low band's storage
    std::vector<std::unique_ptr<dsp::ZeroPhaseInPieces>> bands_;
};

}  // namespace velmora::processors
