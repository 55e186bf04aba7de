#pragma once
// Heartbeat events while a command runs, so the desktop program's stall watchdog sees a busy
// engine as alive. The first beat comes one interval after start(); a command that ends
// within one interval gets none; stop() joins the thread before the final event is written.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmora::sidecar {

/// Longest heartbeat interval, seconds (a day): far beyond any watchdog's patience, and far
/// below what the clock's wait can count.
inline constexpr double MAX_HEARTBEAT_SECONDS = 86400.0;

/// Reads VELMORA_HEARTBEAT_INTERVAL (seconds, decimal; default 5.0 when unset).
/// Throws ValueError when the text is not a number or not a finite positive one, or is above
/// MAX_HEARTBEAT_SECONDS.
double heartbeat_interval_from_env();

/// Parses an interval text as a decimal number (blanks around it allowed); throws ValueError
/// unless it is a finite number above zero and at most MAX_HEARTBEAT_SECONDS.
double parse_heartbeat_interval(const std::string& text);

class HeartbeatTicker {
public:
    using Emit = std::function<void(const std::string& id)>;

    /// interval: seconds, or none to read it from the environment (may throw ValueError).
    HeartbeatTicker(Emit emit, std::optional<double> interval_seconds = std::nullopt);
    ~HeartbeatTicker();
    HeartbeatTicker(const HeartbeatTicker&) = delete;
    HeartbeatTicker& operator=(const HeartbeatTicker&) = delete;

    double interval() const noexcept { return interval_; }

    /// Starts a fresh beat thread for the command `id`.
    void start(const std::string& id);
    /// Sets the stop flag and waits up to interval + 1.0 s for the thread to end.
    void stop();

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        bool stop = false;
        bool done = false;
    };
    static void run(std::shared_ptr<Shared> shared, Emit emit, double interval, std::string id);

    Emit emit_;
    double interval_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace velmora::sidecar
