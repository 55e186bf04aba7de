#pragma once
// The console tool's analysis cache: "{folder}/.velmora/manifest.json", {"tracks": [reports]}.
// A cached report stands for a file while the file's name, modification time (compared
// exactly), size, the analysis version and the loudness target asked for all still match.

#include "velmora/analysis/track_analysis.hpp"
#include "velmora/core/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmora::cli {

// The analysis's own stamp, so that a cached report and its file compare equal.
using analyzer::file_stamp;
using analyzer::FileStamp;

/// "{folder}/.velmora/manifest.json".
std::filesystem::path manifest_path(const std::filesystem::path& folder);

/// The manifest at `path` when it loads as a JSON object; none when it is missing, unreadable,
/// not a regular file, larger than MAX_MANIFEST_BYTES or anything else.
std::optional<Json> try_load_manifest(const std::filesystem::path& path);

/// True when `report` still stands for the file named `file_name` with `stamp`, analysed
/// with `target` (none: no target).
bool report_is_current(const Json& report, const std::string& file_name, const FileStamp& stamp,
                       std::optional<double> target);

/// The first current report of `manifest`'s tracks for that file, or none.
std::optional<Json> find_current_report(const Json& manifest, const std::string& file_name, const FileStamp& stamp,
                                        std::optional<double> target);

/// Removes every track whose `file` is the report's and appends the report at the end.
void store_report(Json& manifest, const Json& report);

}  // namespace velmora::cli
