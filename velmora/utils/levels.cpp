#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/window.hpp"
#include "velmora/utils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {

double db_to_linear(double db) { return std::pow(10.0, db / 20.0); }

double linear_to_db(double linear) {
    if (!(linear > 0.0)) return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(linear);
}

template <typename T>
double measure_sample_peak(const Frames<T>& buffer) {
    double peak = 0.0;
    for (T s : buffer.samples()) peak = std::max(peak, std::fabs(static_cast<double>(s)));
    return peak;
}

template <typename T>
double measure_true_peak(const Frames<T>& buffer, int /*sample_rate*/, std::size_t oversampling) {
    // 2 * 10 * factor + 1 taps, cut-off at the original Nyquist; resample_poly scales by the factor.
    const std::size_t taps = 20 * oversampling + 1;
    const std::vector<double> fir = dsp::firwin_lowpass(taps, 1.0 / static_cast<double>(oversampling), 5.0);
    // The oversampled signal is scanned in slices, never held whole.
    double peak = 0.0;
    std::vector<T> slice(65536);
    for (ChannelCount c = 0; c < buffer.channels(); ++c) {
        const std::vector<T> x = buffer.channel(c);
        const dsp::PolyphaseResampler<T> r(x.size(), oversampling, 1, &fir);
        for (std::size_t o = 0; o < r.output_length(); o += slice.size()) {
            const std::size_t end = std::min(o + slice.size(), r.output_length());
            r.compute(x.data(), o, end, slice.data());
            for (std::size_t i = 0; i < end - o; ++i) peak = std::max(peak, static_cast<double>(std::fabs(slice[i])));
        }
    }
    return peak;
}

template <typename T>
Frames<T> gain_match(const Frames<T>& buffer, double target_peak) {
    const double peak = measure_sample_peak(buffer);
    if (peak == 0.0) return buffer;
    const double gain = target_peak / peak;
    Frames<T> out = buffer;
    for (T& s : out.samples()) s = static_cast<T>(s * gain);
    return out;
}

template double measure_sample_peak(const Frames<float>&);
template double measure_sample_peak(const Frames<double>&);
template double measure_true_peak(const Frames<float>&, int, std::size_t);
template double measure_true_peak(const Frames<double>&, int, std::size_t);
template Frames<float> gain_match(const Frames<float>&, double);
template Frames<double> gain_match(const Frames<double>&, double);

}  // namespace velmora
