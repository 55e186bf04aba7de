#pragma once
// Programme material for comparing the two mastering routes' loudness: sparse decaying plucks,
// a dense club loop, a long mix whose level moves, a source clipped at full scale. Fixed seeds.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/mastering/fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

namespace velmora::testing {

/// Plucked-string notes (a few harmonics decaying over about a second) every 2.5 s, with
/// silence between: a high crest and long gaps, about -24 LUFS at the default gain.
inline FloatBuffer sparse_plucks(double seconds, int rate, double gain = 0.35) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    FloatBuffer b(n, 2);
    const double notes[] = {196.0, 246.9, 293.7, 220.0, 329.6, 261.6};
    constexpr double kEvery = 2.5;
    for (std::size_t f = 0; f < n; ++f) {
        const double t = static_cast<double>(f) / rate;
        const auto k = static_cast<std::size_t>(t / kEvery);
        const double since = t - static_cast<double>(k) * kEvery;
        const double freq = notes[k % std::size(notes)];
        double x = 0.0;
        for (int h = 1; h <= 5; ++h)
            x += std::exp(-since * (2.5 + 1.5 * h)) * std::sin(2.0 * std::numbers::pi * freq * h * since) / h;
        // A sharp attack over the first 2 ms.
        x *= std::min(1.0, since / 0.002);
        b(f, 0) = static_cast<float>(gain * x);
        b(f, 1) = static_cast<float>(gain * 0.9 * x);
    }
    return b;
}

/// A dense four-on-the-floor loop at 128 BPM: kick, off-beat bass, noise hats and a pad,
/// little crest, about -10 LUFS at the default gain.
inline FloatBuffer club_loop(double seconds, int rate, double gain = 0.5) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    FloatBuffer b(n, 2);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> white(-1.0, 1.0);
    const double beat = 60.0 / 128.0;
    double hat_l = 0.0, hat_r = 0.0;
    for (std::size_t f = 0; f < n; ++f) {
        const double t = static_cast<double>(f) / rate;
        const double in_beat = std::fmod(t, beat);
        const double kick = std::exp(-in_beat * 18.0) *
                            std::sin(2.0 * std::numbers::pi * (45.0 + 120.0 * std::exp(-in_beat * 30.0)) * in_beat);
        const double off = std::fmod(t + beat / 2.0, beat);
        const double bass = 0.5 * std::exp(-off * 6.0) * std::sin(2.0 * std::numbers::pi * 55.0 * t);
        const double hat_env = std::exp(-std::fmod(t, beat / 4.0) * 60.0);
        // One-pole high-passed noise for the hats.
        const double wl = white(rng), wr = white(rng);
        const double hl = wl - hat_l, hr = wr - hat_r;
        hat_l = wl;
        hat_r = wr;
        const double pad =
            0.12 * (std::sin(2.0 * std::numbers::pi * 220.0 * t) + std::sin(2.0 * std::numbers::pi * 277.2 * t + 0.3));
        b(f, 0) = static_cast<float>(gain * (0.8 * kick + bass + 0.15 * hat_env * hl + pad));
        b(f, 1) = static_cast<float>(gain * (0.8 * kick + bass + 0.15 * hat_env * hr + 0.9 * pad));
    }
    return b;
}

/// Pink noise with kicks whose level steps every `section` seconds through a fixed pattern of
/// cuts and boosts (up to 8 dB apart), as a DJ mix moving between tracks does.
inline FloatBuffer level_changes(double seconds, int rate, double section = 10.0) {
    FloatBuffer b = pink_with_kicks(seconds, 2, 0.3, rate);
    const double steps_db[] = {0.0, -6.0, -2.0, -8.0, 1.0, -4.0, -1.0, -7.0};
    for (std::size_t f = 0; f < b.frames(); ++f) {
        const auto k = static_cast<std::size_t>(static_cast<double>(f) / rate / section);
        const auto g = static_cast<float>(std::pow(10.0, steps_db[k % std::size(steps_db)] / 20.0));
        b(f, 0) *= g;
        b(f, 1) *= g;
    }
    return b;
}

/// Loud pink noise with kicks hard-clipped at full scale: peaks everywhere, little crest.
inline FloatBuffer clipped_loud(double seconds, int rate) {
    FloatBuffer b = pink_with_kicks(seconds, 2, 2.5, rate);
    for (float& s : b.samples()) s = std::clamp(s, -1.0F, 1.0F);
    return b;
}

}  // namespace velmora::testing
