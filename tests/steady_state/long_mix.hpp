#pragma once
// The long mix that the steady-state tests render: noise under a kick, stereo 44.1 kHz, through
// a chain with every stateful stage in use and gain automation, with an A/B copy.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/json.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/streaming/render.hpp"

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>

namespace steady_state {

inline void write_mix(const std::filesystem::path& path, double seconds) {
    constexpr int rate = 44100;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    velmora::FloatBuffer x(frames, 2);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.08f);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f % (rate / 2)) / rate;
        const double kick = 0.6 * std::exp(-t * 18.0) * std::sin(2.0 * std::numbers::pi * 55.0 * t);
        x(f, 0) = static_cast<float>(kick) + noise(rng);
        x(f, 1) = static_cast<float>(kick) + noise(rng);
    }
    velmora::write_audio(path, x, rate);
}

inline velmora::Json long_mix_report() {
    return velmora::Json::parse(R"({"mode":"digital","proposed":{
        "eq":[{"freq":3500,"gain_db":-2.0,"q":1.4}],
        "transient_shape":{"cut_hz":150.0,"boost_db":3.0,"fast_ms":3.0,"slow_ms":80.0},
        "high_shelf":{"freq":9500.0,"gain_db":0.5},
        "hat_deesser":{"freq":3500.0,"q":3.0,"threshold_db":-12.0,"max_reduction_db":1.2,"attack_ms":2.0,"release_ms":70.0},
        "saturation_drive":0.2,"compression":{"threshold_db":-14.0,"ratio":1.8,"attack_ms":2.0,"release_ms":150.0},
        "target_lufs":-9.0,"mono_bass_hz":120,"stereo_width":1.05,
        "finish":{"body_db":1.0,"air_db":1.5,"warmth":0.2,"width":0.5},
        "haas":{"bypass":true},"ceiling":-0.5}})");
}

// A render of `seconds` made ready in a folder of its own (so that what is in the folder does
// not differ between lengths either); run() renders it.
struct LongMixRender {
    std::filesystem::path mix, out;
    velmora::StreamingRenderOptions options;

    LongMixRender(const std::filesystem::path& parent, double seconds) {
        const std::filesystem::path dir = parent / std::to_string(static_cast<int>(seconds));
        std::filesystem::create_directories(dir);
        mix = dir / "mix.wav";
        out = dir / "out.wav";
        write_mix(mix, seconds);
        options.ab_path = dir / "ab.wav";
        options.automation = velmora::AutomationSpec::from_dict(velmora::Json::parse(
            R"({"points":[{"time_seconds":)" + std::to_string(seconds * 0.2) + R"(,"gain_db":-1.5},{"time_seconds":)" +
            std::to_string(seconds * 0.6) + R"(,"gain_db":1.0}]})"));
    }

    void run() const { velmora::render_streaming(mix, long_mix_report(), out, options); }
};

}  // namespace steady_state
