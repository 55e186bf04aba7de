#pragma once
// Small, direct file and folder access for the page. Paths are used exactly as given; failures
// throw CommandError with the page's text.
#include "shell/app.hpp"
#include "shell/json.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane_lib::commands {

/// The largest `len` read_bytes accepts: the answer is a JSON array of that many numbers, about
/// 16 bytes of memory each before it is written out for the page.
inline constexpr std::uint64_t kReadBytesLimit = 16ull * 1024 * 1024;

/// Exactly `len` bytes from `offset`. Failures: "read_bytes: {path}: {io}" (open; for anything
/// but a regular file "read_bytes: {path}: '{path}' is not a regular file", never waiting on it),
/// "read_bytes seek: {io}" (offset 2^63 or more), "read_bytes read: {io}" (the file ends first:
/// "failed to fill whole buffer"), and a `len` above kReadBytesLimit. Offset and length are
/// checked against the file's size before the buffer is allocated; a file that reports size 0
/// (procfs) is read until its end instead.
std::vector<std::uint8_t> read_bytes(const std::string& path, std::uint64_t offset, std::uint64_t len);

/// Whether the path's metadata can be read, following links.
bool path_exists(const std::string& path);

/// Removes a file (not a folder); "Failed to delete {path}: {io}".
void delete_file(const std::string& path);

/// The system's temporary folder as text (invalid UTF-8 as U+FFFD).
std::string temp_dir_text();

/// The notices text from `resources/` then the folder itself of `resource_dir` (nullptr: not
/// resolvable), then `build_fallback`; "Third-party notices unavailable in this build." when
/// none can be read as UTF-8.
std::string read_notices(const std::filesystem::path* resource_dir, const std::filesystem::path& build_fallback);

struct PruneResult {
    std::uint64_t deleted = 0;      ///< listed files deleted to meet the budget
    std::uint64_t freed_bytes = 0;  ///< their sizes
    corvane_shell::Json to_json() const { return {{"deleted", deleted}, {"freed_bytes", freed_bytes}}; }
};

/// Cleans `artifact_dir`: regular files not named (byte for byte) in `keep` are deleted at once;
/// then listed files, oldest first, until their total is at most `max_bytes`. Sub-folders are
/// never entered. An absent folder is 0 and 0. Stops at the first failure (the I/O text).
PruneResult prune_artifacts_in(const std::filesystem::path& artifact_dir, const std::vector<std::string>& keep,
                               std::uint64_t max_bytes);

/// Opens the native dialog for one audio file and waits for it (call from a worker, never the
/// main thread). The chosen path, or null when cancelled.
corvane_shell::Json pick_file(corvane_shell::App& app);

}  // namespace corvane_lib::commands
