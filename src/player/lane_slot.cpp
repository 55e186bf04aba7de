/*
 * Reads a lane one stream frame at a time, starting from a position given in stream frames. The
 * constructor chooses between two paths: a lane with the stream's rate and channel count is read
 * in place through cursor_, while any other goes through a converter that pulls from a cursor of
 * its own. Both reposition and read_frame follow that choice by testing converter_, and inner_ is
 * how the slot reaches the converter's cursor to move it.
 */
#include "player/lane_slot.hpp"

#include <algorithm>
#include <cstdio>

namespace corvane_lib::player {
namespace {

/// A cursor as a mixer source, for the converted kind of slot.
class CursorSource final : public Source {
public:
    explicit CursorSource(LaneCursor start) : cursor(std::move(start)) {}
    std::uint16_t channels() const override { return cursor.channels; }
    std::uint32_t rate() const override { return cursor.rate; }
    std::optional<float> next() override { return cursor.next(); }
    LaneCursor cursor;
};

}  // namespace

LaneSlot::LaneSlot(LaneBuffer buffer, std::uint64_t frame, std::uint16_t channels, std::uint32_t rate)
    : buffer_(std::move(buffer)),
      channels_(std::max<std::uint16_t>(channels, 1)),
      rate_(std::max<std::uint32_t>(rate, 1)) {
    cursor_.samples = buffer_.samples;
    cursor_.rate = std::max<std::uint32_t>(buffer_.sample_rate, 1);
    cursor_.channels = std::max<std::uint16_t>(buffer_.channels, 1);
    if (cursor_.channels != channels_ || buffer_.sample_rate != rate_) {
        if (buffer_.sample_rate != rate_) {
            std::fprintf(stderr,
                         "[player] WARNING: LaneBuffer rate mismatch at build time: lane=%uHz stream=%uHz "
                         "(the resampler should have converted this lane)\n",
                         static_cast<unsigned>(buffer_.sample_rate), static_cast<unsigned>(rate_));
        }
        auto inner = std::make_unique<CursorSource>(cursor_);
        // Taken before ownership moves on; moving the unique_ptr leaves the object at its heap
        // address, so the pointer holds, even after the slot itself is moved.
        inner_ = &inner->cursor;
        converter_ = std::make_unique<UniformConverter>(std::move(inner), channels_, rate_);
    }
    reposition(frame);
}

std::size_t LaneSlot::index_of(std::uint64_t frame) const noexcept {
    // Lane frame = frame x lane rate / stream rate; with lanes at the stream rate, the frame itself.
    const U128 lane_frame = static_cast<U128>(frame) * buffer_.sample_rate / rate_;
    // Multiplying whole frames keeps the index on a frame's first sample: stream frame 480 at
    // 48000 Hz is frame 441 of a 44100 Hz stereo lane, index 882.
    const U128 index = lane_frame * cursor_.channels;
    const std::size_t size = buffer_.samples ? buffer_.samples->size() : 0;
    return index >= size ? size : static_cast<std::size_t>(index);
}

void LaneSlot::reposition(std::uint64_t frame) noexcept {
    if (converter_) {
        inner_->index = index_of(frame);
        converter_->restart();
    } else {
        cursor_.index = index_of(frame);
    }
}

bool LaneSlot::read_frame(float& s0, float& s1) noexcept {
    if (!converter_) {
        const std::size_t size = cursor_.samples ? cursor_.samples->size() : 0;
        // A partial frame counts as the end, and parking the cursor at size makes later reads fail
        // too until a reposition.
        if (cursor_.index + channels_ > size) {
            cursor_.index = size;
            return false;
        }
        const float* p = cursor_.samples->data() + cursor_.index;
        s0 = p[0];
        s1 = channels_ >= 2 ? p[1] : 0.0f;
        cursor_.index += channels_;
        return true;
    }
    s1 = 0.0f;
    // Every channel is pulled although only two are kept; otherwise the next call would begin in
    // the middle of a frame.
    for (std::uint16_t c = 0; c < channels_; ++c) {
        auto v = converter_->next();
        if (!v) return false;
        if (c == 0)
            s0 = *v;
        else if (c == 1)
            s1 = *v;
    }
    return true;
}

}  // namespace corvane_lib::player
