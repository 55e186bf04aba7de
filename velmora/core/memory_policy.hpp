#pragma once
// Memory policy: whether a source may be decoded whole into memory (the full-buffer
// chain and analysis) or must take the bounded-memory streaming route.
//
// The decision uses the header's frame and channel counts only, so it is taken before any
// sample is read. Every caller passes the shape of the whole source file, also when it
// works on a window of it, so a preview of a long file takes the same route as its render.

#include <cstdint>

namespace velmora {

/// Bytes the full-buffer route may hold at once: 3 GiB.
inline constexpr std::int64_t STREAMING_MEMORY_BUDGET_BYTES = 3LL * 1024 * 1024 * 1024;

/// Block size of every read on the streaming route, in frames.
inline constexpr std::int64_t STREAMING_BLOCK_FRAMES = 65536;

/// Bytes per decoded sample (32-bit float, the width the engine decodes in).
inline constexpr double DECODED_SAMPLE_BYTES = 4.0;

/// Decoded buffers of the file's size that the full-buffer chain holds at once.
inline constexpr double DEFAULT_SCRATCH_MULTIPLIER = 6.0;

/// The parts of a file's header the policy reads.
struct SourceShape {
    std::int64_t frames = 0;    ///< frames in the whole file
    std::int64_t channels = 0;  ///< channels per frame
};

/// frames x channels x 4 x scratch_multiplier bytes, computed in double precision and
/// truncated toward zero; header values are outside input, so the result saturates at the
/// largest int64 value and a negative count gives 0. Throws ValueError when
/// scratch_multiplier is negative or not finite.
std::int64_t estimate_full_buffer_bytes(const SourceShape& shape,
                                        double scratch_multiplier = DEFAULT_SCRATCH_MULTIPLIER);

/// True when the default estimate is strictly above STREAMING_MEMORY_BUDGET_BYTES.
/// A file without frames never streams.
bool should_stream(const SourceShape& shape);

/// The same two answers for any header record with `frames` and `channels` members (the
/// decoder's file information).
template <typename Header>
requires requires(const Header& h) {
    h.frames;
    h.channels;
}
std::int64_t estimate_full_buffer_bytes(const Header& header, double scratch_multiplier = DEFAULT_SCRATCH_MULTIPLIER) {
    return estimate_full_buffer_bytes(
        SourceShape{static_cast<std::int64_t>(header.frames), static_cast<std::int64_t>(header.channels)},
        scratch_multiplier);
}
template <typename Header>
requires requires(const Header& h) {
    h.frames;
    h.channels;
}
bool should_stream(const Header& header) {
    return should_stream(
        SourceShape{static_cast<std::int64_t>(header.frames), static_cast<std::int64_t>(header.channels)});
}

}  // namespace velmora
