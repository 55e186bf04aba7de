#pragma once
// Sources for the mastering tests: generated programme material written as float WAVs, and
// a sparse WAV whose header announces more audio than the memory budget allows.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/json.hpp"
#include "velmora/io/audio_fixtures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>

namespace velmora::testing {

/// Two low-crest tones per channel (about -23 dBFS RMS): nothing in it asks for a back-off.
inline FloatBuffer tones(double seconds, std::size_t channels, int rate = 44100) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    FloatBuffer b(n, channels);
    for (std::size_t f = 0; f < n; ++f) {
        const double t = static_cast<double>(f) / rate;
        for (std::size_t c = 0; c < channels; ++c)
            b(f, c) = static_cast<float>(0.05 * std::sin(2.0 * std::numbers::pi * (220.0 + 30.0 * c) * t) +
                                         0.05 * std::sin(2.0 * std::numbers::pi * 1375.0 * t + c));
    }
    return b;
}

/// Pink noise (Kellet's economy filter over white noise) plus 120 BPM kick pulses, scaled by
/// `gain`; fixed seed.
inline FloatBuffer pink_with_kicks(double seconds, std::size_t channels, double gain, int rate = 44100) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    FloatBuffer b(n, channels);
    std::mt19937 rng(7);
    std::normal_distribution<double> white(0.0, 1.0);
    for (std::size_t c = 0; c < channels; ++c) {
        double b0 = 0, b1 = 0, b2 = 0;
        for (std::size_t f = 0; f < n; ++f) {
            const double w = white(rng);
            b0 = 0.99765 * b0 + w * 0.0990460;
            b1 = 0.96300 * b1 + w * 0.2965164;
            b2 = 0.57000 * b2 + w * 1.0526913;
            const double pink = (b0 + b1 + b2 + w * 0.1848) * 0.05;
            const double t = static_cast<double>(f) / rate;
            const double beat = std::fmod(t, 0.5);
            const double kick = 0.6 * std::exp(-beat * 20.0) *
                                std::sin(2.0 * std::numbers::pi * (50.0 + 90.0 * std::exp(-beat * 25.0)) * beat);
            b(f, c) = static_cast<float>(gain * (pink + kick));
        }
    }
    return b;
}

/// Writes `b` as a 32-bit float WAV.
inline void write_float_wav(const std::filesystem::path& path, const FloatBuffer& b, int rate = 44100) {
    write_fixture(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, b, rate);
}

/// A mono 16-bit WAV announcing `frames` frames whose data is a hole in the file (no disk
/// blocks): its header says more than the memory budget, yet it costs nothing to make.
inline void write_sparse_wav(const std::filesystem::path& path, std::uint32_t frames, int rate = 44100) {
    const std::uint32_t data = frames * 2;
    std::string h;
    auto u32 = [&h](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&h](std::uint16_t v) {
        h += static_cast<char>(v & 0xff);
        h += static_cast<char>(v >> 8);
    };
    h += "RIFF";
    u32(36 + data);
    h += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate) * 2);
    u16(2);
    u16(16);
    h += "data";
    u32(data);
    write_bytes(path, h);
    if (::truncate(path.c_str(), static_cast<off_t>(h.size() + data)) != 0) throw std::runtime_error("truncate failed");
}

/// 140 million frames: 140e6 x 4 bytes x 6 buffers is above the 3 GiB budget.
inline constexpr std::uint32_t kOverBudgetFrames = 140000000;

/// A report around `proposed`.
inline Json report_with(Json proposed) { return Json{{"mode", "digital"}, {"proposed", std::move(proposed)}}; }

}  // namespace velmora::testing
