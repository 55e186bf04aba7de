#pragma once
// Starting the engine `velmora-sidecar` as our child, and cancelling a job by stopping it and
// starting a fresh one (the engine has no cancel request of its own).
#include "shell/app.hpp"
#include "shell/paths.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace corvane_lib::sidecar {

struct SidecarCommand {
    std::string program;
    std::vector<std::string> args;
};

/// Development builds only: a path to the engine program to run instead of the usual one.
/// Release builds ignore it.
inline constexpr const char* kEngineOverrideVariable = "CORVANE_DEV_SIDECAR";
/// The environment given to the engine besides our own (minus SOUNDCLOUD_* variables).
inline constexpr const char* kUnbufferedVariable = "VELMORA_UNBUFFERED";
inline constexpr const char* kCacheVariable = "VELMORA_CACHE_DIR";
inline constexpr const char* kCacheFolderName = "velmora-cache";
inline constexpr const char* kArtifactVariable = "CORVANE_ARTIFACT_DIR";

/// True when this build has the development override and fallback.
bool development_engine_build();

/// The engine to start, first match wins: the development override (development builds), the
/// installed engine beside the program (`resources/velmora-sidecar`, `resources/velmora-sidecar.exe`,
/// `velmora-sidecar`, `velmora-sidecar.exe` under the resource folder), the engine of this build
/// tree (development builds). In a release build with no installed engine, the first candidate,
/// whose start then fails. Never fails.
SidecarCommand resolve_sidecar_command(const char* override_value, const corvane_shell::PathResult& resource_dir);
SidecarCommand resolve_sidecar_command(const corvane_shell::App& app);

/// `inherited` ("NAME=value" entries) without SOUNDCLOUD_* variables and without the three
/// variables set here, then the unbuffered-output, cache-folder and artifact-folder variables.
std::vector<std::string> engine_environment(const std::vector<std::string>& inherited,
                                            const corvane_shell::PathResult& data_dir,
                                            const corvane_shell::PathResult& local_data_dir);

/// "[shell] spawning sidecar: {program} [\"arg\", …]"
std::string spawn_log_line(const SidecarCommand& command);

/// Starts one engine start on the async runtime and returns at once.
void spawn_sidecar(corvane_shell::AppHandle app);
/// One engine start (serialised with every other start).
void run_sidecar(const corvane_shell::AppHandle& app);
/// Stops the engine and, 50 ms later, starts a fresh one. Blocks; never fails.
void cancel_active_job(const corvane_shell::AppHandle& app);

}  // namespace corvane_lib::sidecar
