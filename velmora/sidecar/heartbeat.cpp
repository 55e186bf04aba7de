#include "velmora/sidecar/heartbeat.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/numfmt.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace velmora::sidecar {

double parse_heartbeat_interval(const std::string& text) {
    std::size_t b = text.find_first_not_of(" \t\r\n\f\v");
    std::size_t e = text.find_last_not_of(" \t\r\n\f\v");
    const std::string core = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    char* end = nullptr;
    const bool hex = core.find_first_of("xX") != std::string::npos;
    const double v = core.empty() || hex ? 0.0 : std::strtod(core.c_str(), &end);
    // Zero, negative and non-finite intervals would make the beat thread spin or never beat.
    if (core.empty() || hex || end != core.c_str() + core.size() || !std::isfinite(v) || v <= 0.0)
        throw ValueError("VELMORA_HEARTBEAT_INTERVAL must be a number of seconds above zero, got " +
                         numfmt::literal(text));
    // The wait is counted in the clock's nanoseconds: from about 9.2e9 s on it wraps and the
    // thread would beat without pause.
    if (v > MAX_HEARTBEAT_SECONDS)
        throw ValueError("VELMORA_HEARTBEAT_INTERVAL must be at most " + numfmt::plain(MAX_HEARTBEAT_SECONDS) +
                         " seconds, got " + numfmt::literal(text));
    return v;
}

double heartbeat_interval_from_env() {
    const char* raw = std::getenv("VELMORA_HEARTBEAT_INTERVAL");
    if (raw == nullptr) return 5.0;
    return parse_heartbeat_interval(raw);
}

HeartbeatTicker::HeartbeatTicker(Emit emit, std::optional<double> interval_seconds)
    : emit_(std::move(emit)), interval_(interval_seconds ? *interval_seconds : heartbeat_interval_from_env()) {}

HeartbeatTicker::~HeartbeatTicker() { stop(); }

void HeartbeatTicker::start(const std::string& id) {
    stop();
    auto shared = std::make_shared<Shared>();
    // When the system refuses the thread this throws with nothing started and nothing to stop.
    thread_ = std::thread(run, shared, emit_, interval_, id);
    shared_ = std::move(shared);
}

void HeartbeatTicker::stop() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    std::unique_lock lock(shared->mutex);
    shared->stop = true;
    shared->wake.notify_all();
    const bool ended =
        shared->wake.wait_for(lock, std::chrono::duration<double>(interval_ + 1.0), [&] { return shared->done; });
    lock.unlock();
    // A thread still blocked in a write is let go; it owns its share of the state.
    if (ended)
        thread_.join();
    else
        thread_.detach();
}

void HeartbeatTicker::run(std::shared_ptr<Shared> shared, Emit emit, double interval, std::string id) {
    const auto period = std::chrono::duration<double>(interval);
    std::unique_lock lock(shared->mutex);
    for (;;) {
        if (shared->wake.wait_for(lock, period, [&] { return shared->stop; })) break;
        lock.unlock();
        bool failed = false;
        try {
            emit(id);
        } catch (...) {
            failed = true;  // the reading end has gone: end this thread silently
        }
        lock.lock();
        if (failed) break;
    }
    shared->done = true;
    shared->wake.notify_all();
}

}  // namespace velmora::sidecar
