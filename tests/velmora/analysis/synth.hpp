#pragma once
// Drum sounds and patterns generated for the rhythm and drum tests.

#include "velmora/core/audio_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace velmora::test_synth {

// Deterministic white noise in [-1, 1).
class Noise {
public:
    explicit Noise(std::uint32_t seed) : state_(seed ? seed : 1u) {}
    double next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<double>(state_) / 2147483648.0 - 1.0;
    }

private:
    std::uint32_t state_;
};

// click: a 2 kHz blip; kick: falling sine; snare: noise and a body; clap: partials 1.2..3.5 kHz
// only; hat: differenced noise (broadband, tilted up); metal_hat: partials 7..13 kHz only.
enum class Hit { click, kick, snare, clap, hat, metal_hat };

// Adds one hit starting at sample `at` with peak gain `gain` and a raised-cosine attack of
// attack_s seconds (a slow attack keeps a kick out of the upper bands).
inline void add_hit(std::vector<float>& y, double sr, std::size_t at, Hit hit, double gain, Noise& noise,
                    double attack_s = 0.001) {
    const double two_pi = 2.0 * std::numbers::pi;
    std::size_t len = 0;
    switch (hit) {
        case Hit::click:
            len = static_cast<std::size_t>(0.02 * sr);
            break;
        case Hit::kick:
            len = static_cast<std::size_t>(0.25 * sr);
            break;
        case Hit::snare:
            len = static_cast<std::size_t>(0.15 * sr);
            break;
        case Hit::clap:
            len = static_cast<std::size_t>(0.12 * sr);
            break;
        case Hit::hat:
        case Hit::metal_hat:
            len = static_cast<std::size_t>(0.05 * sr);
            break;
    }
    double phase = 0.0, prev = 0.0;
    for (std::size_t i = 0; i < len && at + i < y.size(); ++i) {
        const double t = static_cast<double>(i) / sr;
        double v = 0.0;
        switch (hit) {
            case Hit::click:  // a 2 kHz blip with a fast decay
                v = std::sin(two_pi * 2000.0 * t) * std::exp(-t / 0.004);
                break;
            case Hit::kick: {  // a sine falling from 110 to 50 Hz
                const double f = 50.0 + 60.0 * std::exp(-t / 0.03);
                phase += two_pi * f / sr;
                v = std::sin(phase) * std::exp(-t / 0.08);
                break;
            }
            case Hit::snare: {  // noise plus a 1.8 kHz body
                v = (0.6 * noise.next() + 0.4 * std::sin(two_pi * 1800.0 * t)) * std::exp(-t / 0.04);
                break;
            }
            case Hit::clap: {  // partials every 75 Hz from 1.2 to 3.5 kHz: a clap with no low end
                v = 0.0;
                for (int k = 16; k <= 46; ++k) v += 0.08 * std::sin(two_pi * 75.0 * k * t + 1.7 * k * k);
                v *= std::exp(-t / 0.03);
                break;
            }
            case Hit::hat: {
                const double n = noise.next();
                v = 0.5 * (n - prev) * std::exp(-t / 0.012);
                prev = n;
                break;
            }
            case Hit::metal_hat: {
                v = 0.0;
                for (double f : {7100.0, 8300.0, 9700.0, 11200.0, 12900.0}) v += 0.2 * std::sin(two_pi * f * t + f);
                v *= std::exp(-t / 0.015);
                break;
            }
        }
        // Raised-cosine edges: the attack and a taper over the whole hit (a hard cut would be
        // an onset of its own).
        const double attack = std::min(1.0, t / attack_s);
        const double taper = 0.5 * (1.0 - std::cos(std::numbers::pi * attack)) * 0.5 *
                             (1.0 + std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(len)));
        y[at + i] += static_cast<float>(gain * taper * v);
    }
}

// A pattern step: which hit on which eighth note of a bar of four beats.
struct Step {
    Hit hit;
    int eighth;  // 0..7
    double gain;
    double attack_s = 0.001;
};

// `seconds` of a repeating bar at `bpm`, the first bar starting at start_s; mono samples.
inline std::vector<float> pattern(double bpm, double seconds, double sr, const std::vector<Step>& bar,
                                  std::uint32_t seed = 7, double start_s = 0.0) {
    std::vector<float> y(static_cast<std::size_t>(seconds * sr), 0.0f);
    Noise noise(seed);
    const double eighth_s = 30.0 / bpm;
    for (int k = 0;; ++k) {
        const double t0 = start_s + k * 8 * eighth_s;
        if (t0 >= seconds) break;
        for (const auto& s : bar) {
            const auto at = static_cast<std::size_t>((t0 + s.eighth * eighth_s) * sr);
            if (at < y.size()) add_hit(y, sr, at, s.hit, s.gain, noise, s.attack_s);
        }
    }
    return y;
}

// A click on every beat.
inline std::vector<float> click_track(double bpm, double seconds, double sr) {
    return pattern(bpm, seconds, sr,
                   {{Hit::click, 0, 0.8}, {Hit::click, 2, 0.8}, {Hit::click, 4, 0.8}, {Hit::click, 6, 0.8}});
}

// Kick on every beat, snare on 2 and 4, hats on every eighth.
inline std::vector<float> drum_groove(double bpm, double seconds, double sr, bool with_snare = true) {
    std::vector<Step> bar;
    for (int e = 0; e < 8; ++e) bar.push_back({Hit::hat, e, 0.25});
    for (int b = 0; b < 4; ++b) bar.push_back({Hit::kick, 2 * b, 0.8});
    if (with_snare) {
        bar.push_back({Hit::snare, 2, 0.5});
        bar.push_back({Hit::snare, 6, 0.5});
    }
    return pattern(bpm, seconds, sr, bar);
}

}  // namespace velmora::test_synth
