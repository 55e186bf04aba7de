#pragma once
// Test material shared by the benchmarks.

#include "velmora/core/json.hpp"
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

/// Writes `total` frames of 16-bit stereo at `rate`: tilted (one-pole) noise times
/// `noise_gain` under 120 BPM kick pulses of peak `kick_gain`, block by block (never held whole).
inline void write_kick_noise_frames(const std::filesystem::path& path, int rate, std::size_t total, unsigned seed,
                                    double kick_gain, double noise_gain) {
    velmora::AudioBlockWriter writer(path, rate, 2, 16, false);
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    double tilt[2] = {0.0, 0.0};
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

/// The same for `seconds` (frames truncated).
inline void write_kick_noise_track(const std::filesystem::path& path, int rate, double seconds, unsigned seed,
                                   double kick_gain, double noise_gain) {
    write_kick_noise_frames(path, rate, static_cast<std::size_t>(seconds * rate), seed, kick_gain, noise_gain);
}

// What the analysis proposes for a quiet, dynamic club track.
inline velmora::Json typical_master_report() {
    return velmora::Json::parse(R"({"mode":"digital","proposed":{
        "dc_offset_removal":false,"highpass_freq":null,"click_repair":false,"noise_gate_floor":null,
        "eq":[{"freq":3500,"gain_db":-2.0,"q":1.4}],
        "transient_shape":{"cut_hz":150.0,"boost_db":3.0,"fast_ms":3.0,"slow_ms":80.0},
        "sub_shelf":null,"mid_body_bell":null,"high_shelf":{"freq":9500.0,"gain_db":0.5},"presence_bell":null,
        "hat_deesser":{"freq":3500.0,"q":3.0,"threshold_db":-12.0,"max_reduction_db":1.2,"attack_ms":2.0,"release_ms":70.0},
        "hat_shelf_cut":null,"saturation_drive":0.2,"saturation_type":"tape","parallel_mid_blend":false,
        "compression":{"threshold_db":-14.0,"ratio":1.8,"attack_ms":2.0,"release_ms":150.0,"knee_db":6.0,"pd_factor":1.5,"makeup_db":null},
        "lra":6.0,"target_lufs":-8.0,"mono_bass_hz":120,"stereo_width":1.05,
        "density_push":{"enabled":true,"density":0.2,"drive_db":1.2,"ceiling_db":-0.5},
        "finish":{"bypass":false,"body_db":1.0,"body_bypass":false,"presence_db":0.0,"presence_bypass":false,
                  "air_db":1.5,"air_bypass":false,"warmth":0.2,"warmth_bypass":false,"width":0.5,"width_bypass":false},
        "haas":{"bypass":true,"mode":"side_comb","delay_ms":8.0,"depth":0.12},
        "pultec":{"enabled":true,"bypass":false,"boost_db":3.0,"cut_db":0.0,"boost_freq_hz":60.0,"cut_freq_hz":60.0,
                  "boost_bandwidth":0.5,"cut_bandwidth":0.5,"resonance_boost_db":0.0},
        "ceiling":-0.5}})");
}

// Every stage of the full-buffer chain switched on, laid over a proposal: the heaviest chain the
// engine can be asked for (Haas, console saturation, the parallel mid blend, the density push
// and the Finish's width included).
inline void switch_every_stage_on(velmora::Json& proposed) {
    proposed.update(velmora::Json::parse(R"({
        "dc_offset_removal":true,
        "haas":{"bypass":false,"mode":"side_comb","delay_ms":8.0,"depth":0.12},
        "pultec":{"enabled":true,"bypass":false,"boost_db":3.0,"cut_db":1.0,"boost_freq_hz":60.0,"cut_freq_hz":60.0,
                  "boost_bandwidth":0.5,"cut_bandwidth":0.5,"resonance_boost_db":0.0},
        "transient_shape":{"cut_hz":150.0,"boost_db":3.0,"fast_ms":3.0,"slow_ms":80.0},
        "eq":[{"freq":3500,"gain_db":-2.0,"q":1.4}],
        "mid_body_bell":{"freq":400.0,"gain_db":0.8,"q":0.7},"high_shelf":{"freq":9500.0,"gain_db":0.5},
        "presence_bell":{"freq":3000.0,"gain_db":0.6,"q":1.0},
        "hat_deesser":{"freq":8000.0,"q":3.0,"threshold_db":-30.0,"max_reduction_db":1.5,"attack_ms":2.0,"release_ms":70.0},
        "hat_shelf_cut":{"freq":12000.0,"gain_db":-0.5},
        "saturation_drive":0.2,"saturation_type":"console","parallel_mid_blend":true,
        "compression":{"threshold_db":-14.0,"ratio":1.8,"attack_ms":2.0,"release_ms":150.0,"knee_db":6.0,"pd_factor":1.5,"makeup_db":null},
        "density_push":{"enabled":true,"density":0.2,"drive_db":1.2,"ceiling_db":-0.5},
        "stereo_width":1.1,
        "finish":{"bypass":false,"body_db":1.0,"body_bypass":false,"presence_db":0.5,"presence_bypass":false,
                  "air_db":1.5,"air_bypass":false,"warmth":0.2,"warmth_bypass":false,"width":0.5,"width_bypass":false}})"));
}

}  // namespace bench
