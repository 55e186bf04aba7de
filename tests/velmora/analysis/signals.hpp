#pragma once
// Generated test signals for the loudness and meter tests: deterministic, any channel count.
#include "velmora/core/audio_buffer.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

namespace meter_test {

enum class Kind {
    Sine,     ///< 1 kHz at -20 dBFS on every channel
    Noise,    ///< white noise, each channel its own level
    Stepped,  ///< noise and tones alternating between loud, quiet and silent passages
};

inline const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Sine:
            return "sine";
        case Kind::Noise:
            return "noise";
        case Kind::Stepped:
            return "stepped";
    }
    return "?";
}

inline velmora::AudioBuffer make_signal(Kind kind, double rate, std::size_t channels, double seconds,
                                        std::uint32_t seed = 17) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    velmora::AudioBuffer out(frames, channels);
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double two_pi = 2.0 * std::numbers::pi;
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        for (std::size_t c = 0; c < channels; ++c) {
            double x = 0.0;
            switch (kind) {
                case Kind::Sine:
                    x = 0.1 * std::sin(two_pi * 1000.0 * t);
                    break;
                case Kind::Noise:
                    x = (0.05 + 0.03 * static_cast<double>(c)) * gauss(rng);
                    break;
                case Kind::Stepped: {
                    // 2 s sections cycling loud, medium, quiet, silent, with a channel-dependent tone.
                    const int section = static_cast<int>(t / 2.0) % 4;
                    const double level = section == 0 ? 0.3 : section == 1 ? 0.08 : section == 2 ? 0.01 : 0.0;
                    x = level * (0.5 * gauss(rng) + std::sin(two_pi * (220.0 * static_cast<double>(c + 1)) * t));
                    break;
                }
            }
            out(f, c) = x;
        }
    }
    return out;
}

}  // namespace meter_test
