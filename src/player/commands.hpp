#pragma once
// The bodies of the player's commands: they decode lanes, reduce them to durations and peaks,
// post EngineCommands to the engine thread and, when a stream must be opened, wait for its
// answer. None of them touches the audio output.
#include "audio_state/state.hpp"
#include "player/devices.hpp"
#include "player/records.hpp"
#include "player/state.hpp"

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane_lib::player {

template <class T>
using CommandResult = std::variant<T, std::string>;

/// `player_load`: lane A from `original_path`, lane B from `mastered`; lane failures travel in
/// the result, the command fails only on a failed send or stream opening.
CommandResult<LoadResult> load_lanes(const std::string& original_path, const MasteredSource& mastered,
                                     PlayerState& state, const audio_state::AudioBufferState& store);
/// `player_swap_mastered`: replaces lane B, keeping the position when a stream is open.
CommandResult<SwapResult> swap_mastered_lane(const MasteredSource& mastered, PlayerState& state,
                                             const audio_state::AudioBufferState& store);
/// `player_unload`: drops both lanes and closes the stream (unless overtaken by a later load).
std::optional<std::string> unload_lanes(PlayerState& state);
/// `player_set_device`: stores the choice; re-opens the output at once when lanes are installed.
std::optional<std::string> set_output_device(const std::optional<std::string>& id,
                                             const std::optional<std::string>& sample_format, PlayerState& state);

/// Runs a job on the main thread; the job may be dropped unrun.
using MainThreadRunner = std::function<void(std::function<void()>)>;

/// `player_list_devices`: the list built on the main thread.
CommandResult<std::vector<OutputDeviceInfo>> request_device_list(const MainThreadRunner& on_main, AudioHost& host);
/// `player_device_caps`: the capabilities built on the main thread.
CommandResult<DeviceCaps> request_device_caps(const MainThreadRunner& on_main, AudioHost& host,
                                              const std::optional<std::string>& id);

}  // namespace corvane_lib::player
