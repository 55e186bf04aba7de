#pragma once
// Block-wise rate changes by powers of two whose filter delay lines persist across blocks,
// so that block boundaries never restart the filters; and an exact whole-frame delay.
//
// Each 2x stage uses one windowed-sinc low-pass (taps long, Kaiser beta 8, cut-off at a
// quarter of the stage's higher rate, unity gain at DC). Up: zero-stuff, then filter with
// the taps times 2. Down: filter, then keep the even frames. Up and down are used in pairs
// on each block: up, work at the high rate, down.

#include "velmora/core/audio_buffer.hpp"

#include <cstddef>
#include <vector>

namespace velmora {

class StatefulOversampler {
public:
    /// ValueError "channels must be positive", "factor must be one of 1, 2, 4, or 8",
    /// "taps must be an odd integer greater than one".
    StatefulOversampler(ChannelCount channels, std::size_t factor = 4, std::size_t taps = 23);

    /// frames x channels in, frames x factor out (doubles). ValueError "audio block must have
    /// shape (frames, channels)" for another channel count.
    AudioBuffer upsample(const AudioBuffer& block);
    /// A block whose frame count is a multiple of the factor, down to frames / factor.
    /// ValueError "downsample input frame count must be divisible by factor".
    AudioBuffer downsample(const AudioBuffer& block);
    /// Every delay line back to zero.
    void reset();

    std::size_t factor() const noexcept { return factor_; }
    const std::vector<double>& coefficients() const noexcept { return taps_; }

private:
    void check(const AudioBuffer& block) const;

    ChannelCount channels_;
    std::size_t factor_;
    std::size_t stages_;
    std::vector<double> taps_;
    // Per stage, the last taps-1 input values per channel (newest last), channel-major.
    std::vector<std::vector<double>> up_history_, down_history_;
};

/// An exact delay of `delay` frames per channel; starts as silence.
class SampleDelay {
public:
    SampleDelay(ChannelCount channels, std::size_t delay);
    /// The first n frames of (held frames, block); the last `delay` frames are held.
    AudioBuffer process(const AudioBuffer& block);
    void reset();

private:
    ChannelCount channels_;
    std::size_t delay_;
    std::vector<double> held_;  // delay x channels, interleaved
};

}  // namespace velmora
