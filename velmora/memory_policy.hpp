#pragma once
// The engine's memory budget: whether a file may be decoded whole into memory, decided from
// its header alone (frames and channels), before any sample is read.

#include "velmora/io_decode.hpp"

#include <cstdint>

namespace velmora {

/// Most memory the full-buffer route may use for one file: 3 GiB.
inline constexpr std::int64_t STREAMING_MEMORY_BUDGET_BYTES = 3LL * 1024 * 1024 * 1024;

/// Bytes per decoded sample (32-bit float).
inline constexpr double DECODED_SAMPLE_BYTES = 4.0;

/// Decoded buffers of the file's size that the full-buffer route holds at once.
inline constexpr double DEFAULT_SCRATCH_MULTIPLIER = 6.0;

/// frames x channels x 4 x scratch_multiplier, in double precision, truncated toward zero.
std::int64_t estimate_full_buffer_bytes(const AudioInfo& info, double scratch_multiplier = DEFAULT_SCRATCH_MULTIPLIER);

/// True when the estimate is strictly above STREAMING_MEMORY_BUDGET_BYTES.
bool should_stream(const AudioInfo& info);

}  // namespace velmora
