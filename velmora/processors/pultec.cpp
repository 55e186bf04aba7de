/*
 * Shapes the low end with up to three filter sections built from a settings object. The settings
 * are laid over the defaults, the gains are capped against each other, and the stages with a real
 * gain form one cascade. The buffer overloads run that cascade in place, the const one on its own
 * copy.
 */
#include "velmora/processors/pultec.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/dsp/biquad.hpp"
#include "velmora/processors/defaults.hpp"
#include "velmora/processors/settings.hpp"

#include <cmath>
#include <utility>

namespace velmora::processors {

namespace {

constexpr double kResonanceQ = 1.8;

}  // namespace

PultecGains effective_gains(const Json& settings) {
    // The boost claims the shared cap first and resonance gets what is left: a boost of 2 leaves 1
    // dB, while a boost of -6 still leaves only 3.
    const double boost = std::min(clip(setting_number(settings, "boost_db"), -18.0, 18.0), LF_GAIN_CAP_DB);
    const double headroom = LF_GAIN_CAP_DB - std::max(boost, 0.0);
    const double resonance = clip(setting_number(settings, "resonance_boost_db"), -18.0, headroom);
    // The sign of the setting is ignored, so 4 and -4 both give -4 dB.
    const double cut = -std::fabs(clip(setting_number(settings, "cut_db"), -18.0, 18.0));
    return {boost, resonance, cut};
}

double bandwidth_to_q(double bandwidth) { return 1.0 - 0.75 * clip(bandwidth, 0.0, 1.0); }

AudioBuffer apply_pultec(const AudioBuffer& audio, int sample_rate, const Json& settings) {
    return apply_pultec(AudioBuffer(audio), sample_rate, settings);
}

AudioBuffer apply_pultec(AudioBuffer&& audio, int sample_rate, const Json& settings) {
    // Runs even when bypassed, and before the move, so a rejected buffer stays with the caller.
    // One NaN would otherwise persist in the recursive filter state.
    for (double v : audio.samples())
        if (!std::isfinite(v)) throw ValueError("audio contains non-finite values");
    AudioBuffer out = std::move(audio);
    dsp::sosfilt_inplace(pultec_sections(sample_rate, settings), out);
    return out;
}

dsp::Sos pultec_sections(int sample_rate, const Json& settings) {
    if (!settings.is_null() && !settings.is_object()) throw TypeError("Pultec settings must be an object or null");
    const Json s = overlay(pultec_defaults(), settings);
    // Bypass wins over enabled; the empty cascade returned here is built without reading any gain
    // or frequency.
    if (setting_flag(s, "bypass") || !setting_flag(s, "enabled")) return {};

    const PultecGains gains = effective_gains(s);
    const double boost_freq = clip(setting_number(s, "boost_freq_hz"), 20.0, 300.0);
    const double cut_freq = clip(setting_number(s, "cut_freq_hz"), 20.0, 400.0);
    const double boost_q = bandwidth_to_q(setting_number(s, "boost_bandwidth"));
    const double cut_q = bandwidth_to_q(setting_number(s, "cut_bandwidth"));

    // The active stages as one cascade: running it section by section is the same
    // arithmetic as running the stages one after another.
    dsp::Sos stages;
    // Magnitudes are compared because boost and resonance may be negative.
    if (std::fabs(gains.boost) > 1e-12)
        stages.push_back(dsp::low_shelf_q_section(boost_freq, gains.boost, boost_q, sample_rate));
    if (std::fabs(gains.resonance) > 1e-12)
        stages.push_back(dsp::peaking_section(boost_freq, gains.resonance, kResonanceQ, sample_rate));
    if (std::fabs(gains.cut) > 1e-12)
        stages.push_back(dsp::low_shelf_q_section(cut_freq, gains.cut, cut_q, sample_rate));
    return stages;
}

}  // namespace velmora::processors
