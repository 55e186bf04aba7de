#include "sidecar/watchdog.hpp"

#include "logging/log.hpp"

#include <thread>

namespace corvane_lib::sidecar {

bool stall_watchdog_turn(corvane_shell::App& app, SidecarState& state) {
    auto [status, revision] = read_boot_status(*state.boot_status);
    std::chrono::seconds limit{};
    if (std::holds_alternative<Booting>(status))
        limit = kBootLimit;
    else if (std::holds_alternative<Ready>(status) && state.busy->load())
        limit = kJobLimit;
    else
        return false;  // ready and idle, crashed or stalled: nothing to watch

    StallWatch& watch = *state.stall_watch;
    const Clock::time_point now = watch.now();
    const Clock::time_point last = watch.last_activity();
    if (watch.stalled.load()) return false;
    const auto elapsed = last > now ? Clock::duration::zero() : now - last;  // a touch between the two readings
    if (elapsed <= limit) return false;

    const std::string message = "No activity for " + std::to_string(limit.count()) + "s";
    {
        // Only over the status this turn looked at: an engine start, a `ready` or a crash that came
        // meanwhile stands.
        std::lock_guard lock(state.boot_status->mutex);
        if (state.boot_status->revision != revision) return false;
        state.boot_status->value = Stalled{message};
        ++state.boot_status->revision;
    }
    watch.stalled.store(true);
    logging::append_log_line(app, "[shell] sidecar stalled: " + message);
    emit_stalled(app, message);
    return true;
}

void start_stall_watchdog(corvane_shell::AppHandle app) {
    auto state = app->state_ptr<SidecarState>();
    std::thread([app = std::move(app), state] {
        for (;;) {
            std::this_thread::sleep_for(kTurn);
            stall_watchdog_turn(*app, *state);
        }
    }).detach();
}

}  // namespace corvane_lib::sidecar
