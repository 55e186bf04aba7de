#pragma once
// The player's managed state: the command channel to the player's engine thread, the lane
// control the engine thread publishes to, and the output-device choice.
//
// Minimal form: the engine thread carries out the transport commands on the lane control and
// reports the status on a watched channel after each command. Decoding, lanes and the output
// stream arrive with the playback engine.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/app.hpp"
#include "shell/json.hpp"

namespace corvane_lib::player {

struct Play {};
struct Pause {};
struct Seek { double secs = 0; };
struct SetLane { std::uint8_t lane = 0; }; ///< 0 lane a, 1 lane b
struct SetLoop { bool on = false; };
/// From now on, report the status on `channel` after each command.
struct WatchPosition {
  corvane_shell::AppHandle app;
  corvane_shell::Channel channel;
};
using EngineCommand = std::variant<Play, Pause, Seek, SetLane, SetLoop, WatchPosition>;

/// The shared queue between the command sender and the engine thread. Closed when the receiving
/// side is gone.
class CommandQueue {
public:
  /// False when the receiver is gone.
  bool push(EngineCommand cmd);
  /// Blocks until a command arrives; false once the senders are gone and the queue is empty.
  bool pop(EngineCommand& out);
  /// The next command if one is queued.
  bool try_pop(EngineCommand& out);
  void close_receiver();
  void close_senders();

private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<EngineCommand> queue_;
  bool receiver_gone_ = false;
  bool senders_gone_ = false;
};

/// What the engine thread publishes for readers that must not wait for it.
struct LanesControl {
  std::atomic<double> position_secs{0.0};
  std::atomic<bool> playing{false};
  std::atomic<std::uint8_t> lane{0};
  std::atomic<bool> looping{false};
};

/// The output device in use, shared with the engine thread.
struct DeviceCell {
  std::mutex mutex;
  std::optional<std::string> id;
};

/// `position_secs`, `playing`, `lane` ("a" or "b"), `device_id` (text or null).
struct PlayerStatus {
  double position_secs = 0;
  bool playing = false;
  std::uint8_t lane = 0;
  std::optional<std::string> device_id;
  corvane_shell::Json to_json() const;
};

/// Where lane b comes from.
struct MasteredMemory {};
struct MasteredPath { std::string path; };
using MasteredSource = std::variant<MasteredMemory, MasteredPath>;

class PlayerState {
public:
  static constexpr std::string_view kTypeName = "corvane_lib::player::PlayerState";

  /// Starts the engine thread (detached) and builds the record: no chosen device or format,
  /// load generation 0, no open stream. Stops the program with "failed to spawn thread" when the
  /// thread cannot start.
  static std::shared_ptr<PlayerState> create();
  /// A state whose engine side is `queue`'s receiver, for a caller that runs its own engine.
  PlayerState(std::shared_ptr<CommandQueue> queue, std::shared_ptr<LanesControl> lanes,
              std::shared_ptr<DeviceCell> device_in_use);
  ~PlayerState();

  /// Queues the command without waiting; the failure text "engine thread is gone" when the
  /// engine thread has ended.
  std::optional<std::string> send(EngineCommand cmd) const;

  std::shared_ptr<CommandQueue> cmd_tx;
  std::shared_ptr<LanesControl> lanes;
  std::shared_ptr<DeviceCell> device_in_use;
  std::mutex choice_mutex;
  std::optional<std::string> chosen_device;
  std::optional<std::string> chosen_format;
  std::atomic<std::uint64_t> load_generation{0};
  std::atomic<bool> stream_open{false};
};

/// The status read directly from the lane control and the device cell; never waits for the
/// engine thread.
PlayerStatus player_status_snapshot(const PlayerState& state);

/// The engine thread's loop: carries out commands until the senders are gone.
void run_engine_thread(std::shared_ptr<CommandQueue> queue, std::shared_ptr<LanesControl> lanes,
                       std::shared_ptr<DeviceCell> device);

} // namespace corvane_lib::player
