#pragma once
// Kept apart from StatefulDeEsser on purpose: a zero-phase split and block-rate gains need the whole window;
// the gain computer is the one both share (deesser_gain.hpp), stepped once per block.
// Split-band de-esser for hi-hat and sibilance harshness.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/dsp/sos.hpp"

#include <memory>
#include <vector>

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

/// Whether de_ess hands `audio` back as it is: no samples, no channels or no reduction allowed.
bool de_ess_changes_nothing(const AudioBuffer& audio, double max_reduction_db);

/// de_ess fed its track a chunk at a time, for callers that run its reading passes as stages of
/// a production line: the detector and each channel's split band read consecutive chunks from the
/// track's start (each in order, any of them side by side); once all have read the whole track,
/// `apply` lowers the band of that track in place. The same samples as de_ess.
class DeEsser {
public:
    /// For a track of `frames` x `channels` (channels > 0) that de_ess would change (callers
    /// leave out its no-op cases); refuses what de_ess refuses, in the same order.
    DeEsser(FrameCount frames, ChannelCount channels, int sample_rate, double freq, double q, double threshold_db,
            double max_reduction_db, double attack_ms, double release_ms);
    DeEsser(const DeEsser&) = delete;  // the bands' passes refer to its members
    DeEsser& operator=(const DeEsser&) = delete;
    /// The next `frames` interleaved frames at `data` into the detector.
    void detect(const double* data, FrameCount frames);
    /// The next `frames` interleaved frames at `data` into channel c's split band; the first
    /// chunk holds more than 9 frames (or the whole track).
    void feed(ChannelCount c, const double* data, FrameCount frames);
    /// Once channel c has been fed the whole track: the rest of its band, so that channels can
    /// finish side by side before `apply` (which finishes those left).
    void finish_band(ChannelCount c);
    /// Once everything has read the whole track: lowers the band of `audio`, that track, in place.
    void apply(AudioBuffer& audio);

private:
    int rate_;
    double threshold_, max_reduction_db_, attack_ms_, release_ms_;
    std::size_t block_;
    dsp::Sos detector_band_, highpass_;
    FrameCount detected_ = 0;  // frames the detector has read
    dsp::SosState detector_state_;
    std::vector<double> peaks_;              // the detector's peak of every block
    std::vector<std::vector<double>> work_;  // per channel: the band's storage
    std::vector<std::unique_ptr<dsp::ZeroPhaseInPieces>> bands_;
    std::vector<const double*> high_;  // per channel: the finished band, or null
};

/// The de-esser's block length for an attack time: round(attack_ms / 1000 * rate / 4),
/// ties to even, limited to [8, 256]. Throws ValueError for a non-finite attack_ms.
std::size_t deess_block_size(double attack_ms, int sample_rate);

}  // namespace velmora::processors
