#pragma once
// Start-up steps of the engine process.

#include <filesystem>
#include <string>

namespace velmora::sidecar {

/// The system temporary folder: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

/// Removes "velmora_preview_*" folders that earlier engine processes left in `temp_dir`.
/// Only real directories owned by this user are removed (links are never followed, other
/// users' folders are left alone). Returns how many were removed.
int cleanup_stale_previews(const std::filesystem::path& temp_dir);

/// The version announced in `ready`.
std::string engine_version();

}  // namespace velmora::sidecar
