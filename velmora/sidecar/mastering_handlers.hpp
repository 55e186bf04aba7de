#pragma once
// The engine's mastering commands on the full-buffer route: `master` and `preview`.
// Each takes the request's `args` object and returns the result's `data`, or throws
// HandlerError with the engine's codes (DecodeError included); anything else reaches the
// loop as INTERNAL.

#include "velmora/core/json.hpp"
#include "velmora/core/json_args.hpp"
#include "velmora/sidecar/reply.hpp"
#include "velmora/streaming/automation.hpp"

#include <filesystem>
#include <optional>

namespace velmora::sidecar {

/// Masters `path` in memory with `report`'s chain (`target_lufs`, `ceiling` and `normalize`
/// override the chain's), writes the master as a 32-bit float WAV artifact and answers the
/// chain's result plus `frames`, `audio_b64` and `streaming_render` false. The artifact is
/// "{stem}__mastered" (no extension) in $CORVANE_ARTIFACT_DIR, replacing the file of that
/// name, after which the stem's other artifacts are pruned; without the variable it is
/// "{stem}_mastered.wav" in a folder private to this user in the system temporary folder.
/// `audio_b64` (little-endian float32 samples, frame by frame, standard base64) is left
/// to the reply's streamed member; `Reply::materialise` fills it in as text.
/// STREAMING_RENDER_REQUIRED for files over the memory budget, before any mastering.
Reply master(const Json& args, const ProgressFn& progress);

/// Masters the window [start_frame, start_frame + frames) of `path` (clamped to the file;
/// at least one second) and writes it, and the same window of the source, as 16-bit WAV
/// files "preview.wav" and "original.wav" in this process's private preview folder;
/// answers {path, original_path, sample_rate, channels, frames, duration_seconds}.
Json preview(const Json& args, const ProgressFn& progress);

/// The `automation` argument read and checked: none when absent or null; INVALID_AUTOMATION
/// with the reader's message, or "unsupported automation constants" when the ramp or the
/// cap differs from the fixed ones.
std::optional<AutomationSpec> read_automation(const Json& args);

/// Where `master` writes without an artifact folder: "corvane-render" in the system
/// temporary folder when that is a directory owned by this user, not a link and closed to
/// others (created so when missing), else a fresh private folder made for this process.
std::filesystem::path fallback_render_dir();

}  // namespace velmora::sidecar
