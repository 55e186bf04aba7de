#pragma once
// Where a decoder puts its samples: straight into the lane's one buffer, or, when the lane is
// wanted at another rate (the open stream's), through a streaming resampler into that buffer.
// Nothing is held twice, so a lane costs its own size while it decodes.
#include "player/lane_buffer.hpp"

#include <cstdint>
#include <vector>

typedef struct soxr* soxr_t;

namespace corvane_lib::player {

class LaneSink {
public:
    /// Source `rate` Hz with `channels` channels; `target_rate` 0 or equal to `rate` keeps the
    /// samples as decoded. A resampler that cannot be built leaves the lane at its own rate.
    LaneSink(std::uint32_t rate, std::uint16_t channels, std::uint32_t target_rate);
    ~LaneSink();
    LaneSink(const LaneSink&) = delete;
    LaneSink& operator=(const LaneSink&) = delete;

    /// Reserves for `declared` source samples, never more than `plausible` or the memory budget.
    void reserve(std::uint64_t declared, std::uint64_t plausible);
    /// Appends interleaved source samples; false when the lane would outgrow the memory budget.
    bool append(const float* samples, std::size_t n);
    /// Appends one source sample (buffered); false as for append.
    bool push(float v) {
        block_.push_back(v);
        return block_.size() < kBlock || flush_block();
    }
    /// Source samples taken so far.
    std::uint64_t source_samples() const { return source_samples_ + block_.size(); }
    bool empty() const { return source_samples() == 0; }
    /// The finished lane, whole frames only, at the target rate when converting (exactly
    /// ceil(frames x target / rate) frames, as the whole-lane resampler gives).
    LaneBuffer finish();

private:
    static constexpr std::size_t kBlock = 8192;
    bool flush_block();
    /// Room in out_ for `added` more samples, allocated within the memory budget; false when
    /// the lane would outgrow it.
    bool make_room(std::size_t added);
    bool convert(const float* samples, std::size_t frames);

    std::uint32_t rate_;
    std::uint16_t channels_;
    std::uint32_t out_rate_;
    soxr_t soxr_ = nullptr;
    std::vector<float> out_;
    std::vector<float> block_;
    std::vector<float> chunk_;  ///< the resampler's output before it joins out_
    std::uint64_t source_samples_ = 0;
};

}  // namespace corvane_lib::player
