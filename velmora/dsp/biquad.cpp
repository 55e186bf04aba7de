#include "velmora/dsp/biquad.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/numfmt.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::dsp {

namespace {

Section normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return Section{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

double slope_alpha(double sin_w0, double a, double slope) {
    return sin_w0 / 2.0 * std::sqrt((a + 1.0 / a) * (1.0 / slope - 1.0) + 2.0);
}

// Cookbook low shelf from its alpha.
Section low_shelf_from(double a, double w0, double alpha) {
    const double c = std::cos(w0);
    const double r = std::sqrt(a);
    return normalised(a * ((a + 1.0) - (a - 1.0) * c + 2.0 * r * alpha),  //
                      2.0 * a * ((a - 1.0) - (a + 1.0) * c),              //
                      a * ((a + 1.0) - (a - 1.0) * c - 2.0 * r * alpha),  //
                      (a + 1.0) + (a - 1.0) * c + 2.0 * r * alpha,        //
                      -2.0 * ((a - 1.0) + (a + 1.0) * c),                 //
                      (a + 1.0) + (a - 1.0) * c - 2.0 * r * alpha);
}

double angular(double freq, double fs) { return 2.0 * std::numbers::pi * freq / fs; }

// The peak/notch pair: w0 as a fraction of Nyquist, bandwidth w0 / q, -3 dB edges.
struct NotchPeak {
    double gain;  // 1 / (1 + beta)
    double w0;    // radians per sample
};

NotchPeak notch_peak(double freq_hz, double q, double fs, bool peak) {
    double w0 = 2.0 * freq_hz / fs;
    if (!(w0 >= 0.0 && w0 <= 1.0))
        throw ValueError("peak/notch frequency must be within 0 and fs/2 (fs=" + numfmt::plain(fs) + "), got " +
                         numfmt::plain(freq_hz));
    const double bw = w0 / q * std::numbers::pi;
    w0 *= std::numbers::pi;
    const double gb = 1.0 / std::sqrt(2.0);  // -3 dB
    const double shape = peak ? gb / std::sqrt(1.0 - std::pow(gb, 2.0)) : std::sqrt(1.0 - std::pow(gb, 2.0)) / gb;
    const double beta = shape * std::tan(bw / 2.0);
    return {1.0 / (1.0 + beta), w0};
}

}  // namespace

double clamp_eq_freq(double freq, double fs) { return std::min(std::max(freq, 1.0), 0.49 * fs); }

Section peaking_section(double freq, double gain_db, double q, double fs) {
    const double f = clamp_eq_freq(freq, fs);
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w0 = angular(f, fs);
    const double alpha = std::sin(w0) / (2.0 * q);
    const double c = std::cos(w0);
    return normalised(1.0 + alpha * a, -2.0 * c, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * c, 1.0 - alpha / a);
}

Section high_shelf_section(double freq, double gain_db, double slope, double fs) {
    const double f = clamp_eq_freq(freq, fs);
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w0 = angular(f, fs);
    const double c = std::cos(w0);
    const double r = std::sqrt(a);
    const double alpha = slope_alpha(std::sin(w0), a, slope);
    return normalised(a * ((a + 1.0) + (a - 1.0) * c + 2.0 * r * alpha),  //
                      -2.0 * a * ((a - 1.0) + (a + 1.0) * c),             //
                      a * ((a + 1.0) + (a - 1.0) * c - 2.0 * r * alpha),  //
                      (a + 1.0) - (a - 1.0) * c + 2.0 * r * alpha,        //
                      2.0 * ((a - 1.0) - (a + 1.0) * c),                  //
                      (a + 1.0) - (a - 1.0) * c - 2.0 * r * alpha);
}

Section low_shelf_section(double freq, double gain_db, double slope, double fs) {
    const double f = clamp_eq_freq(freq, fs);
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w0 = angular(f, fs);
    return low_shelf_from(a, w0, slope_alpha(std::sin(w0), a, slope));
}

Section low_shelf_q_section(double freq, double gain_db, double q, double fs) {
    const double f = clamp_eq_freq(freq, fs);
    const double a = std::pow(10.0, std::clamp(gain_db, -18.0, 18.0) / 40.0);
    const double w0 = angular(f, fs);
    return low_shelf_from(a, w0, std::sin(w0) / (2.0 * std::max(q, 0.05)));
}

Section high_shelf_q_section(double freq, double gain_db, double q, double fs) {
    const double f = clamp_eq_freq(freq, fs);
    const double a = std::pow(10.0, std::clamp(gain_db, -18.0, 18.0) / 40.0);
    const double w0 = angular(f, fs);
    const double c = std::cos(w0);
    const double sa = 2.0 * std::sqrt(a) * (std::sin(w0) / (2.0 * std::max(q, 0.05)));
    return normalised(a * ((a + 1.0) + (a - 1.0) * c + sa),    //
                      -2.0 * a * ((a - 1.0) + (a + 1.0) * c),  //
                      a * ((a + 1.0) + (a - 1.0) * c - sa),    //
                      (a + 1.0) - (a - 1.0) * c + sa,          //
                      2.0 * ((a - 1.0) - (a + 1.0) * c),       //
                      (a + 1.0) - (a - 1.0) * c - sa);
}

Section iirpeak(double freq_hz, double q, double fs) {
    const auto d = notch_peak(freq_hz, q, fs, true);
    return Section{1.0 - d.gain, 0.0, -(1.0 - d.gain), -2.0 * d.gain * std::cos(d.w0), 2.0 * d.gain - 1.0};
}

Section iirnotch(double freq_hz, double q, double fs) {
    const auto d = notch_peak(freq_hz, q, fs, false);
    return Section{d.gain, d.gain * (-2.0 * std::cos(d.w0)), d.gain, -2.0 * d.gain * std::cos(d.w0),
                   2.0 * d.gain - 1.0};
}

}  // namespace velmora::dsp
