#pragma once
// The engine supervisor's shared record. Its tasks (engine start, output readers, watchdog,
// request relay, cancel) each hold the cells they use.
//
// Minimal form: the cells that exist before the engine is ever started. The engine's standard
// input and child handle join it with the process lifecycle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace corvane_lib::sidecar {

struct Booting {};
struct Ready { std::string version; };
struct Crashed { std::string message; };
struct Stalled { std::string message; };
/// What the page is told about the engine.
using BootStatus = std::variant<Booting, Ready, Crashed, Stalled>;

/// The monotonic activity clock of the engine's output.
struct StallWatch {
  std::mutex mutex;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::atomic<bool> stalled{false};
};

template <class T> struct Guarded {
  std::mutex mutex;
  T value{};
};

struct SidecarState {
  static constexpr std::string_view kTypeName = "corvane_lib::sidecar::SidecarState";

  static std::shared_ptr<SidecarState> create() { return std::make_shared<SidecarState>(); }

  std::shared_ptr<StallWatch> stall_watch = std::make_shared<StallWatch>();
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<BootStatus>> boot_status = std::make_shared<Guarded<BootStatus>>();
  std::shared_ptr<std::atomic<bool>> respawned_once = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> spawn_count = std::make_shared<std::atomic<std::uint64_t>>(0);
};

} // namespace corvane_lib::sidecar
