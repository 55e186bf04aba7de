#pragma once
// The engine's activity clock: when its output last showed a sign of life, and whether the
// watchdog has reported the silence since.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

namespace corvane_lib::sidecar {

using Clock = std::chrono::steady_clock;
/// The monotonic clock the supervisor reads; tests put a hand-driven one in its place.
using ClockFn = std::function<Clock::time_point()>;

class StallWatch {
public:
    explicit StallWatch(ClockFn clock = Clock::now) : clock_(std::move(clock)), last_activity_(clock_()) {}

    /// Engine activity: the clock restarts now and a reported stall is forgotten.
    void touch() {
        auto now = clock_();
        {
            std::lock_guard lock(mutex_);
            last_activity_ = now;
        }
        stalled.store(false);
    }

    Clock::time_point now() const { return clock_(); }

    Clock::time_point last_activity() const {
        std::lock_guard lock(mutex_);
        return last_activity_;
    }

    /// True from a reported stall until the next touch.
    std::atomic<bool> stalled{false};

private:
    ClockFn clock_;
    mutable std::mutex mutex_;
    Clock::time_point last_activity_;
};

}  // namespace corvane_lib::sidecar
