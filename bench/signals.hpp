#pragma once
// Test material shared by the benchmarks.

#include <cmath>
#include <cstdint>
#include <numbers>

namespace bench {

/// One sample of a 124 BPM groove at time t seconds: kick on every beat, noise hats on the
/// off-beats, a sustained chord. `noise` is the xorshift state, advanced once per call.
inline double groove_sample(double t, std::uint32_t& noise) {
    const double beat = 60.0 / 124.0;
    const double in_beat = std::fmod(t, beat);
    const double in_half = std::fmod(t + beat / 2.0, beat);
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    const double white = static_cast<double>(noise) / 2147483648.0 - 1.0;
    double v = 0.7 * std::sin(2.0 * std::numbers::pi * (50.0 * in_beat + 0.6 * (1.0 - std::exp(-in_beat / 0.03)))) *
               std::exp(-in_beat / 0.08);
    v += 0.15 * white * std::exp(-in_half / 0.015);
    v += 0.1 * std::sin(2.0 * std::numbers::pi * 220.0 * t) + 0.08 * std::sin(2.0 * std::numbers::pi * 277.2 * t);
    return v;
}

}  // namespace bench
