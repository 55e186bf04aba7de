#pragma once
// Pultec-style low-frequency equaliser: a boost shelf, an optional resonance bell and a
// cut shelf, with the boost and resonance capped together at LF_GAIN_CAP_DB.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/json.hpp"
#include "velmora/dsp/sos.hpp"

namespace velmora::processors {

/// The three gains after the safety caps, in dB.
struct PultecGains {
    double boost;      ///< boost_db clamped to [-18, 18], then at most 3
    double resonance;  ///< resonance_boost_db clamped to [-18, 3 - max(boost, 0)]
    double cut;        ///< -|cut_db clamped to [-18, 18]|: always a cut
};

/// Caps the three gains of a settings object laid over PULTEC_DEFAULTS.
PultecGains effective_gains(const Json& settings);

/// Bandwidth (clamped to [0, 1]) to shelf Q: 1.0 - 0.75 * bandwidth (1.0 down to 0.25).
double bandwidth_to_q(double bandwidth);

/// Runs the equaliser, each stage causal per channel when its gain exceeds 1e-12 in
/// magnitude: boost shelf (boost_freq_hz in [20, 300]), resonance bell at the boost
/// frequency (Q 1.8), cut shelf (cut_freq_hz in [20, 400]). `settings` is laid over
/// PULTEC_DEFAULTS. A truthy `bypass` or falsy `enabled`: a copy. Throws ValueError "audio
/// contains non-finite values" and for a setting that is not a number.
AudioBuffer apply_pultec(const AudioBuffer& audio, int sample_rate, const Json& settings);
/// The same on a buffer the caller gives up, filtered in place.
AudioBuffer apply_pultec(AudioBuffer&& audio, int sample_rate, const Json& settings);

/// The sections apply_pultec runs, in order, for `settings` laid over PULTEC_DEFAULTS (none when
/// bypassed or not enabled), for callers that run them a block at a time through a
/// BiquadCascade. Throws as apply_pultec does for the settings.
dsp::Sos pultec_sections(int sample_rate, const Json& settings);

}  // namespace velmora::processors
