#pragma once
// The player's managed state and its engine thread.
//
// Command handlers never touch the audio output: they post EngineCommands to one long-lived
// engine thread, which owns the output stream and the held lanes, turns commands into changes of
// the shared LaneControl and of the stream's PendingLanes, reports the transport to the page and
// re-opens the output on the default device after a stream error.
#include "player/control.hpp"
#include "player/devices.hpp"
#include "player/diagnostics.hpp"
#include "player/host.hpp"
#include "player/lane_buffer.hpp"
#include "player/lanes.hpp"
#include "player/records.hpp"
#include "shell/json.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane_lib::player {

/// Where the engine thread reports: the page's position channel and the application's events.
struct WatchPosition {
    std::function<void(const corvane_shell::Json&)> send_status;
    std::function<void(const std::string& event, const corvane_shell::Json& payload)> emit;
};
struct Install {
    std::optional<LaneBuffer> a;
    std::optional<LaneBuffer> b;
};
struct SwapMastered {
    std::optional<LaneBuffer> b;
};
struct Play {};
struct Pause {};
struct Seek {
    double secs = 0.0;
};
/// A lane switch; with `loop` or `secs` also the loop setting and the position, taken by the
/// audio thread as one change.
struct SetLane {
    explicit SetLane(std::size_t l = 0, std::optional<bool> lp = std::nullopt, std::optional<double> s = std::nullopt)
        : lane(l), loop(lp), secs(s) {}
    std::size_t lane;  ///< 0 = A, 1 = B
    std::optional<bool> loop;
    std::optional<double> secs;
};
struct SetLoop {
    bool on = false;
};
/// The device name on success, the error text on failure.
struct OpenReply {
    bool ok = false;
    std::string text;
};
struct OpenStream {
    std::promise<OpenReply> reply;
    std::optional<std::string> device_id;
    std::optional<std::string> sample_format;
    std::optional<std::uint32_t> target_rate;
};
struct Release {};
/// Drops the held lanes (as an empty Install does) and answers once nothing of the player holds
/// them any more, the audio thread included, or after a short wait when no stream pulls. A load
/// sends it before decoding, so that the lanes it replaces are gone before the new ones arrive.
struct DropLanes {
    std::promise<void> done;
};

using EngineCommand = std::variant<WatchPosition, Install, SwapMastered, Play, Pause, Seek, SetLane, SetLoop,
                                   OpenStream, Release, DropLanes>;

/// Unbounded FIFO from any number of senders to the engine thread, with a timed receive.
class CommandQueue {
public:
    enum class Recv { Got, Timeout, Closed };
    /// False when the receiver is gone (the command is dropped).
    bool push(EngineCommand cmd);
    /// Waits up to `timeout` for the next command; Closed once the senders are gone and the queue
    /// is empty.
    Recv pop_for(EngineCommand& out, std::chrono::milliseconds timeout);
    /// The next command if one is queued, without waiting.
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

/// The name of the device of the open stream, under its own lock.
struct DeviceCell {
    std::mutex mutex;
    std::optional<std::string> name;
};

class PlayerState {
public:
    static constexpr std::string_view kTypeName = "corvane_lib::player::PlayerState";

    /// Starts the engine thread over the SDL output layer. Stops the process with "failed to spawn
    /// thread" when the thread cannot be created.
    static std::shared_ptr<PlayerState> create();
    /// The same over any output layer.
    static std::shared_ptr<PlayerState> create(std::shared_ptr<AudioHost> host);
    PlayerState(std::shared_ptr<CommandQueue> queue, std::shared_ptr<LaneControl> lanes,
                std::shared_ptr<DeviceCell> device_in_use);
    ~PlayerState();
    PlayerState(const PlayerState&) = delete;
    PlayerState& operator=(const PlayerState&) = delete;

    /// Queues the command without waiting; "engine thread is gone" once the engine thread ended.
    std::optional<std::string> send(EngineCommand cmd) const;

    std::shared_ptr<CommandQueue> cmd_tx;
    std::shared_ptr<LaneControl> lanes;
    std::shared_ptr<DeviceCell> device_in_use;
    std::mutex chosen_device_mutex;
    std::optional<std::string> chosen_device;
    std::mutex chosen_format_mutex;
    std::optional<std::string> chosen_format;
    std::atomic<std::uint64_t> load_generation{0};
    std::atomic<bool> stream_open{false};
    /// The output layer, for the device list and capabilities built on the main thread.
    std::shared_ptr<AudioHost> host;
};

/// The open output as the engine thread holds it; dropping it stops and closes the stream.
struct EngineOutput {
    OpenedStream opened;
    std::shared_ptr<lanes::RetiredSlots> retired_rx;
    std::shared_ptr<PendingLanes> pending;
    std::shared_ptr<DiagnosticRing> diagnostics;
    EngineOutput() = default;
    EngineOutput(EngineOutput&&) = default;
    EngineOutput& operator=(EngineOutput&&) = default;
    ~EngineOutput();
};

/// The engine thread's state and its handling of commands and idle turns. run_engine_thread
/// drives it; tests drive it directly for deterministic steps.
class Engine {
public:
    using Clock = std::chrono::steady_clock;

    Engine(std::shared_ptr<LaneControl> lanes, std::shared_ptr<DeviceCell> device_in_use,
           std::shared_ptr<AudioHost> host);
    ~Engine();

    /// Handles one command, then reports (when watched) and drains retired slots.
    void handle(EngineCommand cmd, Clock::time_point now);
    /// A receive timeout: drain; when watched, the device fallback check and the periodic report.
    void idle(Clock::time_point now);

    bool has_output() const { return output_.has_value(); }
    const std::optional<LaneBuffer>& held_lane(std::size_t i) const { return engine_lanes_[i]; }

private:
    /// Opens a stream for the request and installs the held lanes into it (see state.cpp).
    OpenReply open_into(const StreamRequest& request);
    void report(Clock::time_point now);
    void drain_retired_slots();
    void check_device_fallback(Clock::time_point now);
    /// Answers the DropLanes waiters once the audio thread took the empty install, or at their
    /// deadline.
    void answer_drops(Clock::time_point now);

    std::shared_ptr<LaneControl> lanes_;
    std::shared_ptr<DeviceCell> device_in_use_;
    std::shared_ptr<AudioHost> host_;
    std::optional<EngineOutput> output_;
    std::optional<LaneBuffer> engine_lanes_[2];
    std::optional<WatchPosition> watcher_;
    std::optional<Clock::time_point> last_report_;
    std::optional<Clock::time_point> last_fallback_try_;
    std::vector<std::pair<std::promise<void>, Clock::time_point>> drop_waiters_;
    const PendingEntry* drop_entry_ = nullptr;  ///< the empty install a DropLanes waits for
    bool drop_done_ = true;                     ///< it came back from the audio thread and was freed
    DiagnosticPrinter printer_;
};

/// The engine thread's body: handles commands until every sender is gone, then closes the stream.
void run_engine_thread(std::shared_ptr<CommandQueue> queue, std::shared_ptr<LaneControl> lanes,
                       std::shared_ptr<DeviceCell> device_in_use, std::shared_ptr<AudioHost> host);

/// The status of `state` read directly, without the engine thread.
PlayerStatus player_status_snapshot(const PlayerState& state);

}  // namespace corvane_lib::player
