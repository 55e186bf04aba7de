#pragma once
// Two operations on a whole decoded lane: conversion to the output stream's rate, once, ahead of
// playback; and the duration with 220 waveform peaks for the page's overview.
#include "player/lane_buffer.hpp"

#include <cstdint>
#include <vector>

namespace corvane_lib::player {

/// The resampler's kind, named in the diagnostic lines.
inline constexpr const char* kResamplerName = "soxr";

/// The lane at `target` Hz: ceil(frames x target / rate) frames, aligned in time with the input.
/// The same lane (samples shared) when either rate is 0 or they are equal; an empty lane at the
/// target rate when the lane has no whole frame. Never fails: when the conversion cannot be made
/// it writes a "[player]" line and returns the lane unchanged.
LaneBuffer resample_lane(const LaneBuffer& lane, std::uint32_t target);

struct Peaks {
    double duration = 0.0;     ///< seconds; 0 when rate or channels is 0
    std::vector<float> peaks;  ///< 220 bucket maxima of |sample|; empty without a whole frame
};

inline constexpr std::size_t kPeakCount = 220;

/// Duration and peaks: bucket i < 219 covers frames [i w, (i+1) w) with w = F / 220, bucket 219
/// the rest; NaN samples are ignored and a non-finite peak becomes 0.
Peaks compute_peaks(const LaneBuffer& lane);

}  // namespace corvane_lib::player
