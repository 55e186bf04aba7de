#pragma once
// The engine supervisor's shared record. Its tasks (engine start, output readers, watchdog,
// request relay, cancel) cooperate through these cells; each cell has its own lock or is atomic,
// and no task holds two cell locks at once. The locks nest in one order only, so no two tasks
// can wait on each other: an engine start holds `start_mutex` throughout and takes cell locks
// inside it (nothing takes `start_mutex` under a cell lock), and an `EngineInput`'s own queue
// lock is taken under the input cell's lock (it never takes a cell lock).
#include "shell/json.hpp"
#include "sidecar/engine_input.hpp"
#include "sidecar/process.hpp"
#include "sidecar/stall_watch.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace corvane_shell {
class App;
}

namespace corvane_lib::sidecar {

using corvane_shell::Json;

struct Booting {};
struct Ready {
    std::string version;
};
struct Crashed {
    std::string message;
};
struct Stalled {
    std::string message;
};
/// What the page is told about the engine.
using BootStatus = std::variant<Booting, Ready, Crashed, Stalled>;

template <class T>
struct Guarded {
    std::mutex mutex;
    T value{};
};

/// The boot status and a count of its changes, so a task can tell whether it changed meanwhile.
struct BootStatusCell {
    std::mutex mutex;
    BootStatus value{};
    std::uint64_t revision = 0;
};

/// Turns a `result`'s `data` that carries audio into the value forwarded to the page: takes the
/// samples out into the master store and returns the data without `audio_b64`. Never fails.
using AbsorbResultAudio = std::function<Json(corvane_shell::App&, Json data)>;

/// The default hook: keeps nothing, drops `audio_b64` (start-up installs the master store's).
Json drop_result_audio(corvane_shell::App& app, Json data);

struct SidecarState {
    static constexpr std::string_view kTypeName = "corvane_lib::sidecar::SidecarState";

    /// The initial record: no engine, status `booting`, nothing counted. `clock` drives the
    /// activity clock (tests pass a hand-driven one).
    static std::shared_ptr<SidecarState> create(ClockFn clock = Clock::now) {
        auto s = std::make_shared<SidecarState>();
        s->stall_watch = std::make_shared<StallWatch>(std::move(clock));
        return s;
    }

    /// Where requests are written; replaced by each start, emptied by a cancel. After the engine
    /// dies it keeps the dead engine's input until then. The lock is held only to queue a line.
    std::shared_ptr<Guarded<std::unique_ptr<EngineInput>>> stdin_pipe =
        std::make_shared<Guarded<std::unique_ptr<EngineInput>>>();
    /// The running engine; dropping the handle kills and reaps it.
    std::shared_ptr<Guarded<std::unique_ptr<EngineProcess>>> child =
        std::make_shared<Guarded<std::unique_ptr<EngineProcess>>>();
    std::shared_ptr<StallWatch> stall_watch = std::make_shared<StallWatch>();
    std::shared_ptr<std::atomic<bool>> stopping =
        std::make_shared<std::atomic<bool>>(false);  ///< a cancel is stopping the engine
    std::shared_ptr<std::atomic<bool>> busy =
        std::make_shared<std::atomic<bool>>(false);  ///< a job request is in flight
    std::shared_ptr<BootStatusCell> boot_status = std::make_shared<BootStatusCell>();
    std::shared_ptr<std::atomic<bool>> respawned_once = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> spawn_count = std::make_shared<std::atomic<std::uint64_t>>(0);

    /// Serialises engine starts: two overlapping starts would otherwise leave the writer of one
    /// engine beside the handle of the other (whose drop kills the first).
    std::shared_ptr<std::mutex> start_mutex = std::make_shared<std::mutex>();
    /// Empty in the program; tests put a delay here to widen the gap between the stdout reader's
    /// two end-of-output checks.
    std::function<void()> between_end_checks;
    /// Set at start-up; called by the stdout reader for results that carry audio.
    AbsorbResultAudio absorb_result_audio = drop_result_audio;
};

// ---- boot status ----

/// Replaces the status (and counts the change).
void set_boot_status(BootStatusCell& cell, BootStatus status);
/// A copy of the status and its revision.
std::pair<BootStatus, std::uint64_t> read_boot_status(BootStatusCell& cell);
/// {"status":"booting"}, {"status":"ready","version":…}, {"status":"crashed"|"stalled","message":…}
Json boot_status_json(const BootStatus& status);
/// The compact JSON text of boot_status_json.
std::string serialize_boot_status(const BootStatus& status);

// ---- the supervisor's own events on "sidecar://event" ----

inline constexpr const char* kSidecarEvent = "sidecar://event";
void emit_crashed(corvane_shell::App& app, const std::string& message);
void emit_stalled(corvane_shell::App& app, const std::string& message);
void emit_boot_phase(corvane_shell::App& app, const std::string& phase);

}  // namespace corvane_lib::sidecar
