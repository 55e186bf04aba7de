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
    /// The same into `out`; with `out` and the oversampler's own scratch kept from block to
    /// block, nothing is allocated once the first block of the largest size has passed.
    void upsample(const AudioBuffer& block, AudioBuffer& out);
    /// A block whose frame count is a multiple of the factor, down to frames / factor.
    /// ValueError "downsample input frame count must be divisible by factor".
    AudioBuffer downsample(const AudioBuffer& block);
    /// The same into `out` (storage reused like upsample's).
    void downsample(const AudioBuffer& block, AudioBuffer& out);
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
    std::vector<double> doubled_;  // taps x 2: the up filter's gain for the stuffed zeros
    // Per stage, the last taps-1 input values per channel (newest last), channel-major.
    std::vector<std::vector<double>> up_history_, down_history_;
    // Scratch kept between blocks: one channel at two rates, the zero-stuffed input, the
    // filter's input behind its history, and one parity's sums.
    std::vector<double> x_, y_, stuffed_, ext_, acc_;
};

/// An exact delay of `delay` frames per channel; starts as silence.
class SampleDelay {
public:
    SampleDelay(ChannelCount channels, std::size_t delay);
    /// The first n frames of (held frames, block); the last `delay` frames are held.
    AudioBuffer process(const AudioBuffer& block);
    /// The same into `out`, which keeps its storage: nothing is allocated once `out` has held
    /// the largest block.
    void process(const AudioBuffer& block, AudioBuffer& out);
    void reset();

private:
    ChannelCount channels_;
    std::size_t delay_;
    std::vector<double> held_;  // delay x channels, interleaved
};

}  // namespace velmora
