#include "velmora/processors/eq.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/dsp/biquad.hpp"
#include "velmora/dsp/butter.hpp"
#include "velmora/processors/biquad_cascade.hpp"

#include <utility>

namespace velmora::processors {

namespace {

// One section over the whole buffer from zero state, through the runner the streaming filters use.
AudioBuffer run_section(AudioBuffer&& audio, const dsp::Section& section) {
    AudioBuffer out = std::move(audio);
    BiquadCascade({section}, out.channels()).process(out.data(), out.frames());
    return out;
}

}  // namespace

AudioBuffer parametric_cut(const AudioBuffer& audio, int sample_rate, double freq, double gain_db, double q) {
    return parametric_cut(AudioBuffer(audio), sample_rate, freq, gain_db, q);
}

AudioBuffer parametric_cut(AudioBuffer&& audio, int sample_rate, double freq, double gain_db, double q) {
    return run_section(std::move(audio), parametric_cut_design(sample_rate, freq, gain_db, q));
}

AudioBuffer highpass_filter(const AudioBuffer& audio, int sample_rate, double cutoff, int order) {
    const double f = dsp::clamp_eq_freq(cutoff, sample_rate);
    return dsp::sosfiltfilt(dsp::butter_highpass(order, f, sample_rate), audio);
}

AudioBuffer high_shelf(const AudioBuffer& audio, int sample_rate, double freq, double gain_db, double q) {
    if (!(q > 0.0)) throw ValueError("q must be positive");  // before the copy
    return high_shelf(AudioBuffer(audio), sample_rate, freq, gain_db, q);
}

AudioBuffer high_shelf(AudioBuffer&& audio, int sample_rate, double freq, double gain_db, double q) {
    return run_section(std::move(audio), high_shelf_design(sample_rate, freq, gain_db, q));
}

AudioBuffer low_shelf(const AudioBuffer& audio, int sample_rate, double freq, double gain_db) {
    return low_shelf(AudioBuffer(audio), sample_rate, freq, gain_db);
}

AudioBuffer low_shelf(AudioBuffer&& audio, int sample_rate, double freq, double gain_db) {
    return run_section(std::move(audio), low_shelf_design(sample_rate, freq, gain_db));
}

dsp::Section parametric_cut_design(int sample_rate, double freq, double gain_db, double q) {
    return dsp::peaking_section(freq, gain_db, q, sample_rate);
}

dsp::Section high_shelf_design(int sample_rate, double freq, double gain_db, double q) {
    if (!(q > 0.0)) throw ValueError("q must be positive");
    return dsp::high_shelf_section(freq, gain_db, q, sample_rate);
}

dsp::Section low_shelf_design(int sample_rate, double freq, double gain_db) {
    return dsp::low_shelf_section(freq, gain_db, kLowShelfSlope, sample_rate);
}

}  // namespace velmora::processors
