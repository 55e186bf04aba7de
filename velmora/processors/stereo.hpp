#pragma once
// The stereo-field processors: mono bass and mid/side width.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/processors/biquad_cascade.hpp"

#include <vector>

namespace velmora::processors {

/// The band below a crossover summed to mono: a fourth-order Linkwitz-Riley crossover (each
/// band a second-order Butterworth applied twice, causal, per channel); every output channel
/// is the mean of the low bands plus its own high band. Both routes run it: the whole-buffer
/// `mono_bass` once over the track, the streaming form once per block, the state carried.
class MonoBassSplitter {
public:
    /// Designs the crossover (ValueError for a crossover not in (0, sample_rate / 2)); zero
    /// state for `channels` channels.
    void prepare(ChannelCount channels, double sample_rate, double crossover_hz = 120.0);
    /// Every filter state back to zero.
    void reset();
    /// `frames` interleaved frames at `data` (as many channels as prepared) worked in place;
    /// fewer than two channels are left as they are.
    void process(double* data, FrameCount frames);

private:
    void process_stereo(double* data, FrameCount frames) noexcept;

    ChannelCount channels_ = 0;
    BiquadCascade low_, high_;
    std::vector<double> low_band_;  // the low band of one stretch of frames
    // Two channels run both bands in one loop: the one section of each band (each runs twice)
    // and the states, [channel][pass][z0, z1].
    dsp::Section low_section_, high_section_;
    double low_state_[2][2][2] = {}, high_state_[2][2][2] = {};
};

/// MonoBassSplitter over the whole of `audio` from zero state. Fewer than two channels: the
/// input unchanged. Throws ValueError for a crossover not in (0, sample_rate / 2) (not clamped).
AudioBuffer mono_bass(const AudioBuffer& audio, int sample_rate, double crossover_hz = 120.0);
/// The same on a buffer the caller gives up, worked in place.
AudioBuffer mono_bass(AudioBuffer&& audio, int sample_rate, double crossover_hz = 120.0);

/// Mid/side width of the first two channels: side scaled by `width` clamped to [0, 1.5]
/// (0 gives mono, above 1 a wider image). Fewer than two channels or a width of exactly 1:
/// the input unchanged. Channels after the second pass through unchanged.
AudioBuffer adjust_stereo_width(const AudioBuffer& audio, int sample_rate, double width = 1.0);
/// The same, working in the buffer handed over instead of a copy of it.
AudioBuffer adjust_stereo_width(AudioBuffer&& audio, int sample_rate, double width = 1.0);

}  // namespace velmora::processors
