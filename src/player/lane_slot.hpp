#pragma once
// One playing lane inside the lanes source: the lane's buffer and a read position, read in place
// when the lane has the stream's shape, else through the mixer's converter.
//
// A slot is built on the engine thread (the converter is the only heap work); the audio thread
// only reads it and moves its position, which allocates nothing.
#include "player/lane_buffer.hpp"
#include "player/mixer.hpp"

#include <cstdint>
#include <memory>

namespace corvane_lib::player {

/// A share of a lane's samples read from `index` on; yields nothing past the end.
struct LaneCursor {
    std::shared_ptr<const std::vector<float>> samples;
    std::size_t index = 0;       ///< next sample of the interleaved array
    std::uint32_t rate = 1;      ///< lane rate, at least 1
    std::uint16_t channels = 1;  ///< lane channels, at least 1

    std::optional<float> next() noexcept {
        if (!samples || index >= samples->size()) return std::nullopt;
        return (*samples)[index++];
    }
};

class LaneSlot {
public:
    /// A slot for `buffer` positioned at stream frame `frame` of a stream of `channels` channels
    /// at `rate` Hz. Direct when the lane has the stream's shape, else converted; a lane at another
    /// rate than the stream's writes the rate-mismatch warning line (engine thread).
    LaneSlot(LaneBuffer buffer, std::uint64_t frame, std::uint16_t channels, std::uint32_t rate);
    LaneSlot(LaneSlot&&) noexcept = default;
    LaneSlot& operator=(LaneSlot&&) noexcept = default;

    /// Restarts at stream frame `frame`; a frame beyond the end leaves the slot ended.
    void reposition(std::uint64_t frame) noexcept;
    /// Reads one whole stream frame; `s0`, `s1` are its first two samples (`s1` 0 on a one-channel
    /// stream). False, with nothing usable read, when the lane cannot deliver the whole frame.
    bool read_frame(float& s0, float& s1) noexcept;

    const LaneBuffer& buffer() const noexcept { return buffer_; }
    bool converted() const noexcept { return converter_ != nullptr; }

private:
    std::size_t index_of(std::uint64_t frame) const noexcept;

    LaneBuffer buffer_;
    std::uint16_t channels_;  ///< the stream's
    std::uint32_t rate_;      ///< the stream's
    LaneCursor cursor_;       ///< direct reading
    std::unique_ptr<UniformConverter> converter_;
    LaneCursor* inner_ = nullptr;  ///< the converter's cursor
};

}  // namespace corvane_lib::player
