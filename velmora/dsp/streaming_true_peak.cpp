#include "velmora/dsp/streaming_true_peak.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/target_clones.hpp"
#include "velmora/core/worker_pool.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::dsp {

namespace {

constexpr std::size_t kTaps = 49;
// Frames per stretch whose bound is checked before it is interpolated: small enough that the
// quiet stretches of a loud stream are skipped, large enough that the check costs little.
constexpr std::size_t kStretch = 256;

// The sum over taps of one phase for every frame of [0, count): acc[k] = sum_i taps[i] x[k + i].
// Taps outermost, so the inner loop runs over frames and vectorises.
VELMORA_TARGET_CLONES("avx2", "default")
void phase_sums(const double* x, std::size_t count, const double* taps, std::size_t ntaps, double* acc) {
    for (std::size_t k = 0; k < count; ++k) acc[k] = 0.0;
    for (std::size_t i = 0; i < ntaps; ++i) {
        const double c = taps[i];
        if (c == 0.0) continue;
        const double* xi = x + i;
        for (std::size_t k = 0; k < count; ++k) acc[k] += c * xi[k];
    }
}

VELMORA_TARGET_CLONES("avx2", "default") double largest_abs(const double* x, std::size_t count) {
    double m = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        const double v = std::fabs(x[k]);
        m = m < v ? v : m;
    }
    return m;
}

}  // namespace

std::size_t StreamingTruePeak::factor_for(double sample_rate) noexcept {
    if (sample_rate < 96000.0) return 4;
    if (sample_rate < 192000.0) return 2;
    return 1;
}

StreamingTruePeak::StreamingTruePeak(double sample_rate) : factor_(factor_for(sample_rate)) {
    // h[j] = sinc((j - 24) / factor) x Hann(j): the tap at the centre is 1 and every factor-th
    // tap from it is 0, so the phase that lands on a sample returns the sample itself.
    const double L = static_cast<double>(factor_);
    const auto centre = static_cast<std::ptrdiff_t>((kTaps - 1) / 2);
    std::array<double, kTaps> h{};
    for (std::size_t j = 0; j < kTaps; ++j) {
        const double m = static_cast<double>(j) - static_cast<double>(centre);
        const double sinc = m == 0.0 ? 1.0 : std::sin(m * std::numbers::pi / L) / (m * std::numbers::pi / L);
        const double hann =
            0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(kTaps - 1)));
        h[j] = sinc * hann;
    }
    // The value at frame k + p / factor is sum_m x[m] h[(k - m) factor + p + centre]; with
    // d = m - k in [-reach, reach], phase p's taps are read oldest frame first.
    reach_ = (static_cast<std::size_t>(centre) + factor_ - 1) / factor_;
    const auto reach = static_cast<std::ptrdiff_t>(reach_);
    const auto f = static_cast<std::ptrdiff_t>(factor_);
    bound_gain_ = 0.0;
    phases_.assign(factor_, std::vector<double>(2 * reach_ + 1, 0.0));
    for (std::ptrdiff_t p = 0; p < f; ++p) {
        double gain = 0.0;
        for (std::ptrdiff_t d = -reach; d <= reach; ++d) {
            const std::ptrdiff_t j = -d * f + p + centre;
            if (j < 0 || j >= static_cast<std::ptrdiff_t>(kTaps)) continue;
            // sin(k pi) is not exactly 0 in floating point: the taps on the zeros are dropped.
            const double c = std::fabs(h[static_cast<std::size_t>(j)]) < 1e-9 ? 0.0 : h[static_cast<std::size_t>(j)];
            phases_[static_cast<std::size_t>(p)][static_cast<std::size_t>(d + reach)] = c;
            gain += std::fabs(c);
        }
        bound_gain_ = std::max(bound_gain_, gain);
    }
    // Rounding of the sums may lift a value a hair over the bound.
    bound_gain_ *= 1.0 + 1e-9;
}

double StreamingTruePeak::column_peak(const std::vector<double>& column, double floor, std::vector<double>& acc) const {
    if (column.size() <= 2 * reach_) return 0.0;
    const std::size_t end = column.size() - reach_;
    double peak = 0.0;
    for (std::size_t a = reach_; a < end; a += kStretch) {
        const std::size_t n = std::min(kStretch, end - a);
        // Every value of the stretch reads the frames [a - reach, a + n + reach).
        const double loudest = largest_abs(column.data() + (a - reach_), n + 2 * reach_);
        if (bound_gain_ * loudest <= std::max(floor, peak)) continue;
        acc.resize(n);
        for (const auto& taps : phases_) {
            phase_sums(column.data() + (a - reach_), n, taps.data(), taps.size(), acc.data());
            peak = std::max(peak, largest_abs(acc.data(), n));
        }
    }
    return peak;
}

template <typename T>
void StreamingTruePeak::add(const T* x, FrameCount frames, ChannelCount channels) {
    if (frames == 0) return;
    if (channels_ == 0) {
        channels_ = channels;
        // Zeros before the stream: the first frames are read with a silent past.
        context_.assign(channels, std::vector<double>(reach_, 0.0));
        column_.resize(channels);
        acc_.resize(channels);
    } else if (channels != channels_) {
        throw ValueError("audio block channel count changed");
    }
    // Each channel on the worker pool; the largest of their peaks is the same in any order.
    std::vector<double>& peaks = channel_peaks_;
    peaks.assign(channels_, 0.0);
    const double floor = peak_;
    parallel_for(channels_, [&](std::size_t c) {
        std::vector<double>& context = context_[c];
        std::vector<double>& column = column_[c];
        column.resize(context.size() + frames);
        std::copy(context.begin(), context.end(), column.begin());
        double* tail = column.data() + context.size();
        for (FrameCount f = 0; f < frames; ++f) tail[f] = static_cast<double>(x[f * channels_ + c]);
        peaks[c] = column_peak(column, floor, acc_[c]);
        // Keep the frames still pending (the last `reach`) and the `reach` before them.
        const std::size_t keep = std::min(column.size(), 2 * reach_);
        context.assign(column.end() - static_cast<std::ptrdiff_t>(keep), column.end());
    });
    for (double p : peaks) peak_ = std::max(peak_, p);
}

double StreamingTruePeak::peak() const {
    double peak = peak_;
    for (std::size_t c = 0; c < context_.size(); ++c) {
        // The pending frames, read with zeros after the stream's end.
        std::vector<double> column(context_[c]);
        column.resize(context_[c].size() + reach_, 0.0);
        peak = std::max(peak, column_peak(column, peak, acc_[c]));
    }
    return peak;
}

template void StreamingTruePeak::add(const float*, FrameCount, ChannelCount);
template void StreamingTruePeak::add(const double*, FrameCount, ChannelCount);

}  // namespace velmora::dsp
