#pragma once
// The true peak of a stream fed block by block, read with the same 4x polyphase interpolation
// as `measure_true_peak` (81-tap Kaiser FIR, zeros beyond both ends of the stream), so that a
// stream and the same samples in one buffer read the same peak. Holds 20 frames per channel
// between blocks.

#include "velmora/core/audio_buffer.hpp"

#include <cstddef>
#include <vector>

namespace velmora::dsp {

class StreamingTruePeak {
public:
    /// The first non-empty block fixes the channel count (at least 1).
    StreamingTruePeak();

    /// Appends `frames` interleaved frames of `channels` channels. Throws ValueError "audio
    /// block channel count changed". No frames change nothing.
    template <typename T>
    void add(const T* interleaved, FrameCount frames, ChannelCount channels);

    /// Largest absolute interpolated sample of everything added so far, linear, the stream
    /// taken as ending here; 0 for no frames. The stream may go on afterwards.
    double peak() const;

private:
    // Interpolates `column` (one channel, `reach` frames of context on each side of the
    // frames it is asked about) and returns the largest |value| at frames [reach, size - reach).
    double column_peak(const std::vector<float>& column) const;

    ChannelCount channels_ = 0;
    double peak_ = 0.0;
    double bound_gain_;                        ///< no interpolated value exceeds this x the nearby |samples|
    std::vector<std::vector<float>> context_;  ///< per channel: frames from `reach` before the first pending one
    mutable std::vector<float> column_, up_;
};

}  // namespace velmora::dsp
