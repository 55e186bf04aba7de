#pragma once
// Whole-block forms of the streaming limiter's scaled limiting, for tests: each scaled
// limiter's frames of one call gathered into one block, as the engine's sink receives them.

#include "velmora/processors/stateful_limiter.hpp"

#include <cstddef>
#include <limits>
#include <vector>

namespace velmora::test {

namespace detail {

// `outs` sized to `scales` and emptied; returns a sink that appends every piece to its block.
inline processors::StatefulTruePeakLimiter::ScaledSink gather_into(const std::vector<double>& scales,
                                                                   std::vector<AudioBuffer>& outs) {
    outs.assign(scales.size(), AudioBuffer());
    return [&outs](std::size_t k, const AudioBuffer& piece) {
        AudioBuffer& out = outs[k];
        std::vector<double> joined = out.samples();
        joined.insert(joined.end(), piece.samples().begin(), piece.samples().end());
        out = AudioBuffer(out.frames() + piece.frames(), piece.channels(), std::move(joined));
    };
}

// One piece per call: every frame a call releases.
inline constexpr std::size_t kWholeBlock = std::numeric_limits<std::size_t>::max() / 2;

}  // namespace detail

/// outs[k]: what limiter k releases for `block` (see StatefulTruePeakLimiter::process_scaled).
inline void process_scaled(processors::StatefulTruePeakLimiter& limiter, const AudioBuffer& block,
                           const std::vector<double>& scales, std::vector<AudioBuffer>& outs) {
    limiter.process_scaled(block, scales, detail::kWholeBlock, detail::gather_into(scales, outs));
}

/// outs[k]: the frames limiter k still held.
inline void flush_scaled(processors::StatefulTruePeakLimiter& limiter, const std::vector<double>& scales,
                         std::vector<AudioBuffer>& outs) {
    limiter.flush_scaled(scales, detail::kWholeBlock, detail::gather_into(scales, outs));
}

}  // namespace velmora::test
