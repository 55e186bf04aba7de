#pragma once
// The engine's mastering commands on the full-buffer route: `master` and `preview`.
// Each takes the request's `args` object and returns the result's `data`, or throws
// HandlerError with the engine's codes (DecodeError included); anything else reaches the
// loop as INTERNAL.

#include "velmora/analysis/streaming_meter.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/json_args.hpp"
#include "velmora/sidecar/failures.hpp"
#include "velmora/sidecar/reply.hpp"
#include "velmora/streaming/automation.hpp"

#include <cstddef>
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

/// Most bands a chain's `eq` list may hold: the analysis proposes at most 3, a genre preset
/// adds at most 3 and the air control 1; the rest is room for hand edits. Each band is a pass
/// over the whole track, so a longer list only multiplies the time.
inline constexpr std::size_t MAX_EQ_BANDS = 64;

/// BAD_REQUEST "args.report.proposed.eq holds {n} bands; at most 64" for a longer list.
void check_eq_bands(const Json& proposed);

/// DecodeError Unreadable NO_AUDIO for a source with nothing to decode, and the refusal of a
/// channel count the loudness meter cannot measure (as the chain would, mapped by `codes`),
/// asked before anything is read or written.
void check_source(const std::filesystem::path& path, int channels, const FailureCodes& codes);

/// The `automation` argument read and checked: none when absent or null; INVALID_AUTOMATION
/// with the reader's message, or "unsupported automation constants" when the ramp or the
/// cap differs from the fixed ones.
std::optional<AutomationSpec> read_automation(const Json& args);

/// A `measure` result sent back (`measurements` of `render` and `preview`) read and checked:
/// nulls for non-finite levels, an envelope no longer than a meter draws, a loudness a meter
/// can read; BAD_REQUEST "args.measurements must be a measure result object or null" or
/// "args.measurements is malformed: ...".
StreamingMeasurements read_measurements(const Json& value);

/// Where `master` writes without an artifact folder: "corvane-render" in the system
/// temporary folder when that is a directory owned by this user, not a link and closed to
/// others (created so when missing), else a fresh private folder made for this process.
std::filesystem::path fallback_render_dir();

}  // namespace velmora::sidecar
