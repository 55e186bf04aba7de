/*
 * Turns the numeric records posted by the audio thread into text and writes them to standard error
 * from the engine thread. A drain empties the ring, prints through diagnostic_text while the
 * current window has quota left and counts the rest. That count, joined with the ring's own
 * overflow counter, comes out as one line at the first drain a second or more after the window
 * opened.
 */
#include "player/diagnostics.hpp"

#include <cstdio>

namespace corvane_lib::player {
namespace {
const char* tf(std::uint64_t v) { return v ? "true" : "false"; }
}  // namespace

std::string diagnostic_text(const Diagnostic& d) {
    // snprintf cuts a longer text to 255 characters and terminates it, so very large sample values
    // cannot overrun the buffer.
    char line[256];
    using K = Diagnostic::Kind;
    const auto u = [&](int i) { return static_cast<unsigned long long>(d.n[i]); };
    switch (d.kind) {
        case K::ApplyPending:
            std::snprintf(line, sizeof line,
                          "[player] apply_pending: installing lanes, has_a=%s, has_b=%s, at_frame=%llu", tf(d.n[0]),
                          tf(d.n[1]), u(2));
            break;
        case K::LaneShape:
            std::snprintf(line, sizeof line, "[player] lane %s: %llu frames, %lluch, %lluHz", d.n[0] == 0 ? "A" : "B",
                          u(1), u(2), u(3));
            break;
        case K::SlotMissing:
            std::snprintf(line, sizeof line, "[player] pull_frame: slot[%llu] is None, pausing", u(0));
            break;
        case K::FrameIn:
            std::snprintf(line, sizeof line, "[player] pull_frame #%llu: applied=%llu, slot_a=%s, slot_b=%s", u(0),
                          u(1), tf(d.n[2]), tf(d.n[3]));
            break;
        case K::FrameOut:
            std::snprintf(line, sizeof line, "[player] pull_frame #%llu out: L=%.6f R=%.6f gain_a=%.2f gain_b=%.2f",
                          u(0), static_cast<double>(d.x[0]), static_cast<double>(d.x[1]), static_cast<double>(d.x[2]),
                          static_cast<double>(d.x[3]));
            break;
        case K::LaneEmpty:
            std::snprintf(line, sizeof line, "[player] lane %s has no whole frame to play, pausing",
                          d.n[0] == 0 ? "A" : "B");
            break;
    }
    return line;
}

void DiagnosticPrinter::drain(DiagnosticRing& ring, Clock::time_point now) {
    if (now - window_start_ >= std::chrono::seconds(1)) {
        // Reading and zeroing are one atomic step, so a loss counted meanwhile by the audio thread
        // lands in this sum or the next.
        held_back_ += ring.overflowed.exchange(0, std::memory_order_relaxed);
        if (held_back_ > 0)
            std::fprintf(stderr, "[player] %llu diagnostic lines held back\n",
                         static_cast<unsigned long long>(held_back_));
        window_start_ = now;
        printed_ = 0;
        held_back_ = 0;
    }
    Diagnostic d;
    // Popping goes on past the quota to make room for new records: of 100 waiting in a fresh
    // window, 40 print and 60 are counted.
    while (ring.ring.pop(d)) {
        if (printed_ < kLinesPerWindow) {
            std::fprintf(stderr, "%s\n", diagnostic_text(d).c_str());
            ++printed_;
        } else {
            ++held_back_;
        }
    }
}

}  // namespace corvane_lib::player
