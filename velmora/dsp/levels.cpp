#include "velmora/dsp/levels.hpp"

#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/window.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

namespace velmora {

bool all_finite(const AudioBuffer& buffer) {
    constexpr std::size_t kStretch = std::size_t{1} << 20;  // samples per task
    std::atomic<bool> finite{true};
    const double* x = buffer.data();
    parallel_for_stretches(buffer.samples().size(), kStretch, [x, &finite](std::size_t begin, std::size_t end) {
        // Branch-free, so the loop vectorises: a NaN fails the comparison, an infinity exceeds it.
        bool ok = true;
        for (std::size_t k = begin; k < end; ++k) ok &= std::fabs(x[k]) <= std::numeric_limits<double>::max();
        if (!ok) finite.store(false, std::memory_order_relaxed);
    });
    return finite.load();
}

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

namespace {

// measure_true_peak's reading of `buffer` with the filter in T (each sample converted to T).
template <typename T, typename In>
double true_peak_in(const Frames<In>& buffer, std::size_t oversampling) {
    // 2 * 10 * factor + 1 taps, cut-off at the original Nyquist; resample_poly scales by the factor.
    const std::size_t taps = 20 * oversampling + 1;
    const std::vector<double> fir = dsp::firwin_lowpass(taps, 1.0 / static_cast<double>(oversampling), 5.0);
    const std::size_t frames = buffer.frames();
    const ChannelCount channels = buffer.channels();
    const dsp::PolyphaseResampler<T> r(frames, oversampling, 1, &fir);
    // Blocks of frames, each interpolated from a short copy of its channel with the context
    // it reads. No interpolated sample of a block exceeds the filter's heaviest phase times
    // the largest |sample| within a block of it (the filter reaches 10 frames), so a block
    // whose bound cannot beat a peak already found is skipped, the loudest block going
    // first. The margin covers rounding in T. The peak is the same as over every sample, and
    // the same whatever the order the blocks run in: only samples that cannot be the largest
    // are left out, and the largest of the rest is exact.
    constexpr std::size_t kBlock = 1024;
    constexpr std::size_t kBlocksPerTask = 64;
    const double gain = dsp::interpolation_gain(oversampling, &fir) * (1.0 + 1e-4);
    const std::size_t blocks = (frames + kBlock - 1) / kBlock;
    if (blocks == 0 || channels == 0) return 0.0;
    const In* in = buffer.data();
    // level[c * blocks + b]: the largest |sample| of channel c in block b.
    std::vector<double> level(blocks * channels);
    parallel_for_stretches(blocks, kBlocksPerTask, [&](std::size_t b0, std::size_t b1) {
        for (ChannelCount c = 0; c < channels; ++c) {
            for (std::size_t b = b0; b < b1; ++b) {
                double m = 0.0;
                for (std::size_t f = b * kBlock; f < std::min(frames, (b + 1) * kBlock); ++f)
                    m = std::max(m, static_cast<double>(std::abs(in[f * channels + c])));
                level[c * blocks + b] = m;
            }
        }
    });
    auto near = [&](ChannelCount c, std::size_t b) {
        const double* l = level.data() + c * blocks;
        double m = l[b];
        if (b > 0) m = std::max(m, l[b - 1]);
        if (b + 1 < blocks) m = std::max(m, l[b + 1]);
        return m;
    };
    // The largest interpolated |sample| of one block.
    auto interpolate = [&](ChannelCount c, std::size_t b, std::vector<T>& column, std::vector<T>& slice) {
        const std::size_t o0 = b * kBlock * oversampling;
        const std::size_t o1 = std::min(r.output_length(), (b + 1) * kBlock * oversampling);
        const auto [first, last] = r.input_range(o0, o1);
        column.resize(last - first);
        for (std::size_t f = first; f < last; ++f) column[f - first] = static_cast<T>(in[f * channels + c]);
        slice.resize(o1 - o0);
        r.compute(column.data(), o0, o1, slice.data(), first);
        T m = 0;
        for (T v : slice) m = std::max(m, std::abs(v));
        return m;
    };
    // Kept in T: the conversion to double is exact and monotonic. Shared by the tasks as the
    // largest value found so far, which only ever grows.
    const std::size_t loudest = static_cast<std::size_t>(std::max_element(level.begin(), level.end()) - level.begin());
    std::atomic<T> peak{0};
    {
        std::vector<T> column, slice;
        peak.store(interpolate(loudest / blocks, loudest % blocks, column, slice), std::memory_order_relaxed);
    }
    parallel_for_stretches(blocks, kBlocksPerTask, [&](std::size_t b0, std::size_t b1) {
        std::vector<T> column, slice;
        for (ChannelCount c = 0; c < channels; ++c) {
            for (std::size_t b = b0; b < b1; ++b) {
                if (c * blocks + b == loudest) continue;
                T known = peak.load(std::memory_order_relaxed);
                if (gain * near(c, b) <= static_cast<double>(known)) continue;
                const T m = interpolate(c, b, column, slice);
                while (m > known && !peak.compare_exchange_weak(known, m, std::memory_order_relaxed)) {}
            }
        }
    });
    return static_cast<double>(peak.load(std::memory_order_relaxed));
}

}  // namespace

template <typename T>
double measure_true_peak(const Frames<T>& buffer, int /*sample_rate*/, std::size_t oversampling) {
    return true_peak_in<T>(buffer, oversampling);
}

double measure_true_peak_of_floats(const AudioBuffer& buffer, int /*sample_rate*/, std::size_t oversampling) {
    return true_peak_in<float>(buffer, oversampling);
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
