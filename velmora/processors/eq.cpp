#include "velmora/processors/eq.hpp"

#include "velmora/dsp/biquad.hpp"
#include "velmora/dsp/butter.hpp"
#include "velmora/errors.hpp"

namespace velmora::processors {

AudioBuffer parametric_cut(const AudioBuffer& audio, int sample_rate, double freq, double gain_db, double q) {
    return dsp::sosfilt({dsp::peaking_section(freq, gain_db, q, sample_rate)}, audio);
}

AudioBuffer highpass_filter(const AudioBuffer& audio, int sample_rate, double cutoff, int order) {
    const double f = dsp::clamp_eq_freq(cutoff, sample_rate);
    return dsp::sosfiltfilt(dsp::butter_highpass(order, f, sample_rate), audio);
}

AudioBuffer high_shelf(const AudioBuffer& audio, int sample_rate, double freq, double gain_db, double q) {
    if (!(q > 0.0)) throw ValueError("q must be positive");
    return dsp::sosfilt({dsp::high_shelf_section(freq, gain_db, q, sample_rate)}, audio);
}

AudioBuffer low_shelf(const AudioBuffer& audio, int sample_rate, double freq, double gain_db) {
    return dsp::sosfilt({dsp::low_shelf_section(freq, gain_db, kLowShelfSlope, sample_rate)}, audio);
}

}  // namespace velmora::processors
