#pragma once
// The stall watchdog: notices an engine that has gone silent, either while it boots (more than
// 180 s) or during a job (more than 60 s), by the time since its last output line. It reports the
// stall to the page once and never stops or restarts the engine; cancelling is the user's choice.
#include "shell/app.hpp"
#include "sidecar/state.hpp"

#include <chrono>

namespace corvane_lib::sidecar {

inline constexpr std::chrono::seconds kTurn{5};
inline constexpr std::chrono::seconds kBootLimit{180};
inline constexpr std::chrono::seconds kJobLimit{60};

/// One check (the watchdog runs one every 5 s). A stall is reported when the silence is
/// strictly longer than the limit, no stall was reported since the last activity, and the
/// status did not change while the check ran. True when it reported one.
bool stall_watchdog_turn(corvane_shell::App& app, SidecarState& state);

/// Starts the watchdog on a thread of its own; it runs until the program ends.
void start_stall_watchdog(corvane_shell::AppHandle app);

}  // namespace corvane_lib::sidecar
