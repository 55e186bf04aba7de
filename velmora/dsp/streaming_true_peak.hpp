#pragma once
// The true peak of a stream fed block by block, read as the common true-peak meters read it:
// a 49-tap windowed-sinc interpolator (12 taps a phase at 4x, under a Hann window, cut off at
// the original Nyquist frequency), oversampling 4x below 96 kHz, 2x below 192 kHz and not at
// all from 192 kHz up. Zeros are taken before the stream's start and after its end, and every
// interpolated value is summed in the same order whatever the block split, so a stream reads
// the same peak however it is cut. Holds 2 x reach frames per channel between blocks.

#include "velmora/core/audio_buffer.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace velmora::dsp {

class StreamingTruePeak {
public:
    /// Oversampling factor for a sample rate in Hz: 4 below 96 kHz, 2 below 192 kHz, else 1.
    static std::size_t factor_for(double sample_rate) noexcept;

    /// `sample_rate` in Hz (positive; the caller checks) chooses the factor. The first
    /// non-empty block fixes the channel count (at least 1).
    explicit StreamingTruePeak(double sample_rate);

    /// Appends `frames` interleaved frames of `channels` channels. Throws ValueError "audio
    /// block channel count changed". No frames change nothing.
    template <typename T>
    void add(const T* interleaved, FrameCount frames, ChannelCount channels);

    /// Largest absolute interpolated value of everything added so far, linear, the stream
    /// taken as ending here; 0 for no frames. The stream may go on afterwards. Never below the
    /// largest |sample| (the interpolator passes the samples themselves through).
    double peak() const;

    std::size_t factor() const noexcept { return factor_; }

private:
    // The largest |value| interpolated at frames [reach, size - reach) of `column` (one
    // channel with `reach` frames of context on each side), or 0 where the bound shows that
    // no value there can beat `floor`. `acc` is scratch.
    double column_peak(const std::vector<double>& column, double floor, std::vector<double>& acc) const;

    std::size_t factor_;
    std::size_t reach_;                        ///< input frames read on each side of a point
    std::vector<std::vector<double>> phases_;  ///< per phase: 2 x reach + 1 taps, oldest frame first
    double bound_gain_;                        ///< no value exceeds this x the nearby |samples|
    ChannelCount channels_ = 0;
    double peak_ = 0.0;
    std::vector<std::vector<double>> context_;  ///< per channel: 2 x reach frames before the next block
    // Scratch per channel, so that the channels run side by side.
    std::vector<std::vector<double>> column_;
    mutable std::vector<std::vector<double>> acc_;
    std::vector<double> channel_peaks_;
};

}  // namespace velmora::dsp
