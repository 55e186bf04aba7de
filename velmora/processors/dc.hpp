#pragma once
// DC removal: the whole-window offset removal and the one-pole DC blocker.

#include "velmora/core/audio_buffer.hpp"

#include <vector>

namespace velmora::processors {

/// Every sample minus its channel's mean over the whole window (empty input: a copy).
AudioBuffer remove_dc_offset(const AudioBuffer& audio);
/// The means remove_dc_offset subtracts: each channel's sum in frame order over the frame
/// count, the channels side by side on the worker pool. Empty input: none.
std::vector<double> channel_means(const AudioBuffer& audio);

/// One-pole DC blocker per channel: y[n] = x[n] - x[n-1] + R y[n-1], R = exp(-2 pi cutoff_hz /
/// sample_rate), so the -3 dB point sits at the cutoff. From zero state the first output sample
/// equals the first input sample. Both routes run it: the whole-buffer `dc_block` once over the
/// track, the streaming blocker once per block, the state carried between calls.
class DcBlocker {
public:
    /// Zero state for `channels` channels (no checks: the callers validate).
    void prepare(ChannelCount channels, double sample_rate, double cutoff_hz = 5.0);
    /// Every channel's state back to zero.
    void reset();
    /// `frames` interleaved frames at `data` (as many channels as prepared) filtered in place.
    void process(double* data, FrameCount frames) noexcept;

private:
    ChannelCount channels_ = 0;
    double r_ = 0.0;
    std::vector<double> x1_, y1_;  // the previous input and output, per channel
};

/// The blocker over `audio` from zero state. Empty input: a copy.
AudioBuffer dc_block(const AudioBuffer& audio, int sample_rate, double cutoff_hz = 5.0);
/// The same on a buffer the caller gives up, filtered in place.
AudioBuffer dc_block(AudioBuffer&& audio, int sample_rate, double cutoff_hz = 5.0);
/// The same for one channel given as a plain array.
std::vector<double> dc_block(const std::vector<double>& x, int sample_rate, double cutoff_hz = 5.0);

}  // namespace velmora::processors
