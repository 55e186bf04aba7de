#pragma once
// The audio thread's diagnostics: small fixed records pushed into a bounded ring (never printed
// there), drained and printed by the engine thread at a limited rate.
#include "player/ring.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane_lib::player {

struct Diagnostic {
    enum class Kind : std::uint8_t {
        ApplyPending,  ///< n = {has_a, has_b, at_frame}
        LaneShape,     ///< n = {lane, frames, channels, rate}
        SlotMissing,   ///< n = {slot}
        FrameIn,       ///< n = {frame, applied, has slot A, has slot B}
        FrameOut,      ///< n = {frame}; x = {L, R, gain A, gain B}
        LaneEmpty,     ///< n = {slot}: the lane cannot deliver one frame from its start
    };
    Kind kind = Kind::ApplyPending;
    std::uint64_t n[4] = {0, 0, 0, 0};
    float x[4] = {0, 0, 0, 0};
};

/// The line a diagnostic stands for, without the line feed.
std::string diagnostic_text(const Diagnostic& d);

struct DiagnosticRing {
    SpscRing<Diagnostic, 256> ring;
    std::atomic<std::uint64_t> overflowed{0};  ///< records lost to a full ring

    /// Audio thread: records `d`, or counts it as lost.
    void post(const Diagnostic& d) noexcept {
        Diagnostic copy = d;
        if (!ring.push(std::move(copy))) overflowed.fetch_add(1, std::memory_order_relaxed);
    }
};

/// The engine thread's printer: at most `kLinesPerWindow` lines per second; what it holds back
/// (and what the ring lost) is summed up in one line when the next window opens.
class DiagnosticPrinter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kLinesPerWindow = 40;

    /// Prints what `ring` holds to standard error; `now` is the engine thread's clock.
    void drain(DiagnosticRing& ring, Clock::time_point now);

private:
    Clock::time_point window_start_{};
    int printed_ = 0;
    std::uint64_t held_back_ = 0;
};

}  // namespace corvane_lib::player
