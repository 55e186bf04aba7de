#pragma once
// Start-up steps of the engine process.

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::sidecar {

/// The system temporary folder: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

/// "{prefix}{process id}_": the start of the name of a folder this engine makes in the
/// temporary folder, so a later start can tell whether its engine is still running.
std::string engine_folder_prefix(const std::string& prefix);

/// Removes "velmora_preview_*" folders that earlier engine processes left in `temp_dir`: those
/// whose name carries the id of a process that is gone (or this process's id: a start-up
/// finds only what an earlier process of the same id left), and those whose name carries no
/// id. Folders of engines still running are kept. Only real directories owned by this user
/// are removed (links are never followed, other users' folders are left alone). Call at
/// start-up. Returns how many were removed.
int cleanup_stale_previews(const std::filesystem::path& temp_dir);

/// A real directory (not a link) owned by this user and closed to everyone else.
bool private_dir(const std::filesystem::path& dir);

/// Removes the staged files that killed engines left in the folders the engine writes to
/// without being told (the artifact folder, the fallback render folder) and in the output
/// folders of renders that a killed engine had running (noted by `note_render_folder`).
/// Returns how many.
int cleanup_stale_staged_files();

/// Notes in `private_folder` (a folder passing private_dir, else nothing is noted) that this
/// engine renders into `output_folder`, so that a later start sweeps the render's working
/// files (its spool of several hundred megabytes among them) should this engine be killed.
/// Returns the note, to be removed (remove_quietly) when the render ends; none when no note
/// could be written.
std::optional<std::filesystem::path> note_render_folder(const std::filesystem::path& private_folder,
                                                        const std::filesystem::path& output_folder);

/// Restarts the running program once, with the same arguments, so that the C library's
/// allocator backs its heap with transparent huge pages: a track's buffers are hundreds of
/// megabytes, and faulting them in 4 KiB at a time costs more than a tenth of a master. The
/// setting can only be read at program start, hence the restart. The restart runs the program's
/// own path (the process table keeps its name), and the restarted program takes the setting out
/// of its environment again, so nothing it starts inherits it. Returns (doing nothing) when the
/// user set the allocator's huge-page setting already or the restart fails. Call first thing in
/// `main`, before any thread or output.
void restart_with_huge_page_heap(int argc, char** argv) noexcept;

/// The version announced in `ready`.
std::string engine_version();

}  // namespace velmora::sidecar
