#pragma once
// Sample-rate conversion of a stream of interleaved 32-bit float blocks (libsoxr, high
// quality), for a writer whose format cannot hold the source's rate.
//
// Blocks go in one after another; each call hands back what the converter has ready. After
// the last block, `finish` gives the rest, so the whole output holds exactly
// round(input frames x to_rate / from_rate) frames, aligned with the input (no delay).

#include "velmora/core/audio_buffer.hpp"

#include <cstdint>
#include <vector>

typedef struct soxr* soxr_t;

namespace velmora::dsp {

class RateConverter {
public:
    /// Rates in Hz, both positive; channels >= 1. std::runtime_error when libsoxr refuses.
    RateConverter(double from_rate, double to_rate, ChannelCount channels);
    ~RateConverter();
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;

    /// Converts `frames` frames of `in` (interleaved); `out` becomes the frames ready now.
    void process(const float* in, FrameCount frames, std::vector<float>& out);
    /// Ends the input; `out` becomes the remaining frames. Call once, after the last block.
    void finish(std::vector<float>& out);

private:
    // Runs libsoxr on `frames` frames (in null: the end of the input), appending to `out`.
    void run(const float* in, FrameCount frames, std::vector<float>& out);
    // Keeps `out` within the total the input calls for.
    void cap(std::vector<float>& out, std::size_t first);

    soxr_t soxr_ = nullptr;
    double ratio_;
    ChannelCount channels_;
    std::uint64_t frames_in_ = 0, frames_out_ = 0;
};

}  // namespace velmora::dsp
