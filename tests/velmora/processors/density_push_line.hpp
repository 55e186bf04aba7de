#pragma once
// The linked compressor and then the density push, built from the pieces the mastering chain
// runs as stages of its production line (the compressor's blocks, one wet channel per channel,
// the chunk-fed clipper, the ceiling after it), fed the same chunks in the line's order on one
// thread: what the chain's stages give, for tests to hold against the whole-buffer forms.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/processors/compressor.hpp"
#include "velmora/processors/saturation.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace velmora::testing {

inline AudioBuffer compress_then_density_push(AudioBuffer x, double rate, const processors::CompressorSettings& linked,
                                              double density = 0.15, double drive_db = 1.5, double ceiling_db = -0.3,
                                              long oversample = 4,
                                              const processors::ProgressFraction& on_progress = {}) {
    namespace vp = processors;
    constexpr FrameCount kChunk = 65536;
    const FrameCount n = x.frames();
    const ChannelCount ch = x.channels();
    vp::detail::CompressorState state;
    std::vector<std::unique_ptr<vp::DensityWetChannel>> wet;
    if (density > 0.0)
        for (ChannelCount c = 0; c < ch; ++c)
            wet.push_back(std::make_unique<vp::DensityWetChannel>(rate, density, c, ch));
    std::unique_ptr<vp::DensityClip> clip;
    if (drive_db > 0.0 && n > 0) clip = std::make_unique<vp::DensityClip>(rate, ch, drive_db, oversample);
    for (FrameCount a = 0; a < n; a += kChunk) {
        double* data = x.data() + a * ch;
        const FrameCount frames = std::min(n, a + kChunk) - a;
        vp::detail::compress_block(data, frames, ch, rate, linked, state, a == 0);
        for (auto& w : wet) w->process(data, frames);
        if (clip) clip->process(data, frames);
    }
    if (clip) {
        clip->finish();
        vp::density_push_ceiling_after(x, rate, *clip, ceiling_db, on_progress);
    } else {
        vp::density_push_clip_and_ceiling(x, rate, drive_db, ceiling_db, oversample, on_progress);
    }
    return x;
}

}  // namespace velmora::testing
