#pragma once
// The bounded-memory route for long files: pass one measures a window of the source with the
// streaming meter, one block at a time.

#include "velmora/sidecar/args.hpp"
#include "velmora/streaming_meter.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora {

/// Block size of every read on the streaming route, in frames.
inline constexpr std::int64_t STREAMING_BLOCK_FRAMES = 65536;

/// Frames in the window [start_frame, start_frame + frames) of a file of `file_frames`
/// frames; frames -1 means the rest of the file.
std::int64_t window_length(std::int64_t file_frames, std::int64_t start_frame, std::int64_t frames);

/// The absolute form of `path` with links resolved as far as it exists (the `source_path` of
/// measurements).
std::string resolved_source_path(const std::filesystem::path& path);

/// Measures the window of `path` block by block (progress "measuring"). The identity fields
/// name the source's resolved absolute path, the window's start and length and the file's
/// rate. Throws DecodeError for unreadable sources and ValueError "start_frame must be
/// non-negative and frames must be -1 or greater".
StreamingMeasurements measure_streaming(const std::filesystem::path& path, const sidecar::ProgressFn& on_progress = {},
                                        std::int64_t start_frame = 0, std::int64_t frames = -1);

}  // namespace velmora
