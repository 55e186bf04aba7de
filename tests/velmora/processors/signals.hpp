#pragma once
// Test signals and measurements shared by the processor tests.

#include "velmora/core/audio_buffer.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace velmora::processors::testing {

/// A sine of `freq` Hz and `amp` in every listed channel (with per-channel sign).
inline AudioBuffer sine(FrameCount frames, int rate, double freq, double amp, std::vector<double> signs = {1.0}) {
    AudioBuffer out(frames, signs.size());
    for (FrameCount f = 0; f < frames; ++f)
        for (ChannelCount c = 0; c < signs.size(); ++c)
            out(f, c) = signs[c] * amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(f) / rate);
    return out;
}

/// Uniform noise in [-amp, amp], reproducible.
inline AudioBuffer noise(FrameCount frames, ChannelCount channels, double amp = 0.5, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-amp, amp);
    AudioBuffer out(frames, channels);
    for (auto& v : out.samples()) v = dist(gen);
    return out;
}

/// A unit impulse at frame 0 in a mono buffer.
inline AudioBuffer impulse(FrameCount frames, FrameCount at = 0) {
    AudioBuffer out(frames, 1);
    out(at, 0) = 1.0;
    return out;
}

/// Gain in dB at `freq` of the impulse response in channel 0, by the exact DTFT.
inline double response_db(const AudioBuffer& h, int rate, double freq, FrameCount origin = 0) {
    std::complex<double> acc(0.0, 0.0);
    const double w = 2.0 * std::numbers::pi * freq / rate;
    for (FrameCount n = 0; n < h.frames(); ++n)
        acc += h(n, 0) * std::polar(1.0, -w * (static_cast<double>(n) - static_cast<double>(origin)));
    return 20.0 * std::log10(std::abs(acc));
}

/// RMS of one channel over frames [from, to).
inline double rms(const AudioBuffer& a, ChannelCount c, FrameCount from = 0, FrameCount to = 0) {
    if (to == 0) to = a.frames();
    double s = 0.0;
    for (FrameCount f = from; f < to; ++f) s += a(f, c) * a(f, c);
    return std::sqrt(s / static_cast<double>(to - from));
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace velmora::processors::testing
