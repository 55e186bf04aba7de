#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/window.hpp"
#include "velmora/utils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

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
    // Peaks are kept in T (the conversion to double is exact and monotonic), in a few
    // independent lanes so that the comparisons overlap.
    constexpr std::size_t kLanes = 8;
    T lanes[kLanes] = {};
    std::vector<T> slice(65536);
    // One channel at a time, reused; every element is written before it is read, so the
    // storage is left uninitialised.
    const std::size_t frames = buffer.frames();
    const std::unique_ptr<T[]> x(new T[frames]);
    const dsp::PolyphaseResampler<T> r(frames, oversampling, 1, &fir);
    const T* in = buffer.data();
    const std::size_t channels = buffer.channels();
    for (ChannelCount c = 0; c < channels; ++c) {
        for (std::size_t f = 0; f < frames; ++f) x[f] = in[f * channels + c];
        for (std::size_t o = 0; o < r.output_length(); o += slice.size()) {
            const std::size_t n = std::min(o + slice.size(), r.output_length()) - o;
            r.compute(x.get(), o, o + n, slice.data());
            std::size_t i = 0;
            for (; i + kLanes <= n; i += kLanes)
                for (std::size_t l = 0; l < kLanes; ++l) lanes[l] = std::max(lanes[l], std::fabs(slice[i + l]));
            for (; i < n; ++i) lanes[0] = std::max(lanes[0], std::fabs(slice[i]));
        }
    }
    return static_cast<double>(*std::max_element(lanes, lanes + kLanes));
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
