#pragma once
// The records the player exchanges with the page, in their JSON form: compact objects with a
// fixed key order, every key present (absent values are null), seconds as 64-bit and peaks as
// 32-bit floats in their shortest round-trip form.
#include "shell/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane_lib::player {

struct LaneControl;
struct DeviceCell;

/// Where lane B comes from: the master held in memory, or a file.
struct MasteredMemory {};
struct MasteredPath {
    std::string path;
};
using MasteredSource = std::variant<MasteredMemory, MasteredPath>;

/// Reads the `mastered` value (object form tagged by `type`, or the array form with the tag
/// first); the reader's error text on failure.
std::variant<MasteredSource, std::string> read_mastered_source(const corvane_shell::Json& value);

/// A 32-bit float as the JSON number of its shortest round-trip text (null when not finite).
corvane_shell::Json float_json(float value);
/// A 64-bit float as a JSON number (null when not finite).
corvane_shell::Json double_json(double value);

struct LoadResult {
    std::optional<double> duration_a;
    std::optional<double> duration_b;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::vector<float>> peaks_a;
    std::optional<std::vector<float>> peaks_b;
    std::optional<std::string> error_a;
    std::optional<std::string> error_b;
    corvane_shell::Json to_json() const;
};

struct SwapResult {
    std::optional<double> duration;
    std::optional<std::vector<float>> peaks;
    corvane_shell::Json to_json() const;
};

struct PlayerStatus {
    double position_secs = 0.0;
    bool playing = false;
    std::string lane = "b";
    std::optional<std::string> device_id;
    corvane_shell::Json to_json() const;
};

struct DeviceFellBack {
    std::optional<std::string> device;
    std::optional<std::string> error;
    corvane_shell::Json to_json() const;
};

/// The transport as the lane control and the device cell show it now; never waits, never fails.
PlayerStatus player_status_snapshot(const LaneControl& lanes, DeviceCell& device_in_use);

}  // namespace corvane_lib::player
