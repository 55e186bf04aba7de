#pragma once
// Test material shared by the benchmarks.

#include "velmora/io/audio_files.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <random>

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

/// Writes `seconds` of 16-bit stereo at `rate`: tilted (one-pole) noise times `noise_gain`
/// under 120 BPM kick pulses of peak `kick_gain`, block by block (never held whole).
inline void write_kick_noise_track(const std::filesystem::path& path, int rate, double seconds, unsigned seed,
                                   double kick_gain, double noise_gain) {
    velmora::AudioBlockWriter writer(path, rate, 2, 16, false);
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    double tilt[2] = {0.0, 0.0};
    const auto total = static_cast<std::size_t>(seconds * rate);
    const std::size_t block = 65536;
    for (std::size_t at = 0; at < total; at += block) {
        const std::size_t n = std::min(block, total - at);
        velmora::FloatBuffer b(n, 2);
        for (std::size_t f = 0; f < n; ++f) {
            const double t = static_cast<double>(at + f) / rate;
            const double beat = std::fmod(t, 0.5);
            const double kick = kick_gain * std::exp(-beat * 18.0) *
                                std::sin(2.0 * std::numbers::pi * (50.0 + 80.0 * std::exp(-beat * 30.0)) * beat);
            for (std::size_t c = 0; c < 2; ++c) {
                tilt[c] = 0.97 * tilt[c] + 0.03 * white(rng);
                b(f, c) = static_cast<float>(noise_gain * tilt[c] + kick);
            }
        }
        writer.write(b);
    }
    writer.close();
}

}  // namespace bench
