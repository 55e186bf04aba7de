#pragma once
// The engine's `render` command: a file of any length mastered on the bounded-memory
// streaming route straight to disk.

#include "velmora/core/json.hpp"
#include "velmora/core/json_args.hpp"

namespace velmora::sidecar {

/// Renders `path` with `report`'s chain into "{stem}__mastered.wav" (the first free
/// versioned name) in `output_dir`, or in $CORVANE_ARTIFACT_DIR when that is set (then the
/// stem's older artifacts are pruned). `measurements` (a `measure` result) spares pass one;
/// `write_ab` adds "{stem}__ref_ab.wav"; `bit_depth` 16, 24 (default) or 32. Answers the
/// streaming result with `streaming_render` true. Codes: BAD_REQUEST for malformed
/// arguments, INVALID_AUTOMATION, WRITE_FAILED ("could not create output_dir: ...", "output
/// write failed: ..."), UNREADABLE, the decode errors' own codes, MASTER_FAILED
/// "render_streaming raised: ..." for everything else the render refuses.
Json render(const Json& args, const ProgressFn& progress);

}  // namespace velmora::sidecar
