#pragma once
// Staged files: every file the engine writes under a name that someone will read is first
// written to a hidden sibling in the same folder, flushed to disk, and then renamed over the
// final name. A kill or a full disk therefore leaves the final name as it was (the old file
// or nothing), never a partial file.
//
// A staged sibling is named ".{name}.velmora-{pid}-{16 hex}{extension}": hidden, recognisable,
// carrying the writing engine's process id, and cut (on a UTF-8 character boundary) so that
// the whole name stays within 255 bytes. Staged files that a killed engine left behind are
// removed by `sweep_stale_staged`.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::staged {

/// Longest file name (bytes) the common Linux file systems accept.
inline constexpr std::size_t MAX_NAME_BYTES = 255;

/// Age from which a staged file is stale whatever its process id says.
inline constexpr std::chrono::hours STALE_AFTER{24};

/// The staged sibling name of `destination` for process `pid` and random part `random`
/// (16 lower-case hex digits). Within MAX_NAME_BYTES; keeps the destination's extension
/// when it fits.
std::filesystem::path sibling_name(const std::filesystem::path& destination, pid_t pid, std::string_view random);

/// The process id of a staged name made by sibling_name, or none for any other name.
std::optional<pid_t> staged_owner(std::string_view file_name);

/// Creates a new, empty staged sibling of `destination` (mode 0666 less the umask) and
/// returns its path; the parent folder must exist. filesystem_error on failure.
std::filesystem::path create_sibling(const std::filesystem::path& destination);

/// A fresh staged sibling name of `destination` that nothing occupies right now (the file is
/// created and removed again), for writers that create the file themselves.
std::filesystem::path reserve_sibling(const std::filesystem::path& destination);

/// Flushes `staged` to disk, renames it over `destination` and flushes the folder, so the
/// rename survives a power cut. WriteError (the system's text) when the flush fails;
/// filesystem_error when the rename does. The staged file is left for the caller to remove.
void publish(const std::filesystem::path& staged, const std::filesystem::path& destination);

/// Removes `path` ignoring every failure (a staged file given up).
void remove_quietly(const std::filesystem::path& path) noexcept;

/// True when no process `pid` exists (signal 0 reports "no such process").
bool process_gone(pid_t pid) noexcept;

/// Removes the staged files in `folder` (regular files of this user, names from sibling_name)
/// whose engine is gone or that are older than `max_age`; never those of this process. Every
/// failure is ignored. Returns how many were removed.
int sweep_stale_staged(const std::filesystem::path& folder,
                       std::chrono::seconds max_age = std::chrono::duration_cast<std::chrono::seconds>(STALE_AFTER));

}  // namespace velmora::staged
