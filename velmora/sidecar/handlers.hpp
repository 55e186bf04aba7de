#pragma once
// Routing of a decoded command to its handler, and state the handlers share.
//
// Commands, tested in this order: ping, analyze, master, probe_duration, cleanup, encode,
// copy_audio, preview, measure, render. Any other name is BAD_REQUEST "unknown cmd: 'name'".

#include "velmora/core/json.hpp"
#include "velmora/core/json_args.hpp"
#include "velmora/sidecar/reply.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::sidecar {

/// Block size of `encode`, in frames.
inline constexpr long long ENCODE_BLOCK_FRAMES = 65536;
/// Shortest preview, in seconds.
inline constexpr double PREVIEW_MIN_SECONDS = 1.0;

/// Runs the command and returns its `data` object. Throws HandlerError for expected
/// failures; anything else becomes INTERNAL in the loop.
Json dispatch(const std::string& cmd, const Json& args, const ProgressFn& progress);

/// The loop's entry: `dispatch`, except that `master` leaves its samples' base64 text to be
/// streamed while the result line is written.
Reply dispatch_reply(const std::string& cmd, const Json& args, const ProgressFn& progress);

/// Deletes every entry of `folder` whose name begins with "{stem}__mastered" or
/// "{stem}__ref_ab", except the paths in `keep` (compared after resolving links).
/// Failures on single entries are ignored; a folder that cannot be listed throws.
void prune_old_artifacts(const std::filesystem::path& folder, const std::string& stem,
                         const std::vector<std::filesystem::path>& keep);

/// This process's preview folder, none until the first preview creates it.
std::optional<std::filesystem::path> preview_dir();
void set_preview_dir(std::filesystem::path dir);
/// Deletes the preview folder if one was made and still exists; errors ignored.
void remove_preview_dir() noexcept;

}  // namespace velmora::sidecar
