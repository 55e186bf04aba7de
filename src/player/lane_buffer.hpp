#pragma once
// The lane record that decoding, resampling, the master store and the player hand to one
// another: shared, immutable, interleaved 32-bit float samples. The master store defines it, so
// a lane taken from the store shares the store's samples.
#include "audio_state/state.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace corvane_lib::player {

using LaneBuffer = audio_state::LaneBuffer;

/// Wide enough for frame x rate products of any 64-bit frame count and 32-bit rate.
__extension__ using U128 = unsigned __int128;

/// Whole frames of a lane: samples / channels rounded down; 0 when channels is 0 or the lane
/// holds no samples.
inline std::size_t lane_frames(const LaneBuffer& lane) {
    if (lane.channels == 0 || !lane.samples) return 0;
    return lane.samples->size() / lane.channels;
}

inline LaneBuffer make_lane(std::vector<float> samples, std::uint32_t rate, std::uint16_t channels) {
    return LaneBuffer{std::make_shared<const std::vector<float>>(std::move(samples)), rate, channels};
}

}  // namespace corvane_lib::player
