#pragma once
// The player's side of the output layer: the device list with its ids, one device's
// capabilities, finding a device by id, and opening a stream with the rate and sample-kind
// negotiation. One process-wide lock keeps the three from running at the same time.
#include "player/host.hpp"
#include "player/mixer.hpp"
#include "shell/json.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane_lib::player {

/// Guards no data: serialises list, capabilities and stream opening.
std::mutex& device_lock();

struct OutputDeviceInfo {
    std::string id;
    std::string name;
    bool is_default = false;
    corvane_shell::Json to_json() const;
};

struct DeviceCaps {
    std::vector<std::string> sample_formats;
    std::string default_sample_format;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::optional<std::uint32_t> buffer_min;
    std::optional<std::uint32_t> buffer_max;
    corvane_shell::Json to_json() const;
};

struct StreamRequest {
    std::optional<std::string> device_id;      ///< none = the default device
    std::optional<std::string> sample_format;  ///< none = the device's default kind
    std::optional<std::uint32_t> target_rate;  ///< none = the device's default rate
    std::shared_ptr<std::atomic<bool>> device_error;
};

/// An opened stream with its playback mixer and the device's name.
struct OpenedStream {
    std::unique_ptr<OutputStream> stream;
    std::shared_ptr<Mixer> mixer;
    StreamSettings settings;
    std::string name;
};

/// Ids are names in enumeration order; the k-th later device of the same name is "name#k".
/// Never fails: a failed enumeration gives an empty list; unreadable names drop their devices.
std::vector<OutputDeviceInfo> build_device_list(AudioHost& host);
/// Capabilities of the device with this id (none = default): "output device not found: {}" or
/// "no output config: {}" on failure.
std::variant<DeviceCaps, std::string> build_device_caps(AudioHost& host, const std::optional<std::string>& id);
/// The device with this id; call with device_lock() held.
std::variant<std::shared_ptr<OutputDevice>, std::string> find_output_device(AudioHost& host,
                                                                            const std::optional<std::string>& id);
/// Opens the stream the request asks for; the error texts "output device not found: {}",
/// "no output config for {}: {}", "open stream on {} failed: {}".
std::variant<OpenedStream, std::string> open_output_stream(AudioHost& host, const StreamRequest& request);
/// The stream's error callback: writes the error line and raises the flag.
void on_stream_error(const std::shared_ptr<std::atomic<bool>>& flag, const std::string& error);

}  // namespace corvane_lib::player
