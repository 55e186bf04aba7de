#include "velmora/dsp/levels.hpp"

#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/window.hpp"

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
    const std::size_t frames = buffer.frames();
    const ChannelCount channels = buffer.channels();
    const dsp::PolyphaseResampler<T> r(frames, oversampling, 1, &fir);
    // Blocks of frames, each interpolated from a short copy of its channel with the context
    // it reads. No interpolated sample of a block exceeds the filter's heaviest phase times
    // the largest |sample| within a block of it (the filter reaches 10 frames), so a block
    // whose bound cannot beat the peak found so far is skipped, the loudest block going
    // first. The margin covers rounding in T. The peak is the same as over every sample:
    // only samples that cannot be the largest are left out.
    constexpr std::size_t kBlock = 1024;
    const double gain = dsp::interpolation_gain(oversampling, &fir) * (1.0 + 1e-4);
    const std::size_t blocks = (frames + kBlock - 1) / kBlock;
    std::vector<double> level(blocks);
    std::vector<T> column, slice;
    const T* in = buffer.data();
    T peak = 0;  // kept in T: the conversion to double is exact and monotonic
    auto interpolate = [&](ChannelCount c, std::size_t b) {
        const std::size_t o0 = b * kBlock * oversampling;
        const std::size_t o1 = std::min(r.output_length(), (b + 1) * kBlock * oversampling);
        const auto [first, last] = r.input_range(o0, o1);
        column.resize(last - first);
        for (std::size_t f = first; f < last; ++f) column[f - first] = in[f * channels + c];
        slice.resize(o1 - o0);
        r.compute(column.data(), o0, o1, slice.data(), first);
        for (T v : slice) peak = std::max(peak, std::abs(v));
    };
    for (ChannelCount c = 0; c < channels; ++c) {
        for (std::size_t b = 0; b < blocks; ++b) {
            double m = 0.0;
            for (std::size_t f = b * kBlock; f < std::min(frames, (b + 1) * kBlock); ++f)
                m = std::max(m, static_cast<double>(std::abs(in[f * channels + c])));
            level[b] = m;
        }
        auto near = [&](std::size_t b) {
            double m = level[b];
            if (b > 0) m = std::max(m, level[b - 1]);
            if (b + 1 < blocks) m = std::max(m, level[b + 1]);
            return m;
        };
        if (blocks == 0) continue;
        const std::size_t loudest =
            static_cast<std::size_t>(std::max_element(level.begin(), level.end()) - level.begin());
        interpolate(c, loudest);
        for (std::size_t b = 0; b < blocks; ++b)
            if (b != loudest && !(gain * near(b) <= static_cast<double>(peak))) interpolate(c, b);
    }
    return static_cast<double>(peak);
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
