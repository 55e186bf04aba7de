#include "velmora/dsp/onset.hpp"

#include "velmora/dsp/frame_blocks.hpp"
#include "velmora/dsp/mel.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numeric>

namespace velmora::dsp {

namespace {

constexpr std::size_t kOnsetFft = 2048;
constexpr double kTopDb = 80.0;
constexpr std::size_t kOnsetBlockFrames = 512;  // frames per task on the worker pool

// Median of v (mean of the two middle values for an even count); v is reordered.
double median_inplace(std::vector<double>& v) {
    assert(!v.empty());
    const std::size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
    const double upper = v[mid];
    if (v.size() % 2 == 1) return upper;
    const double lower = *std::max_element(v.begin(), v.begin() + static_cast<long>(mid));
    return 0.5 * (lower + upper);
}

// Aggregate max(0, cur[r] - prev[r]) over rows.
double aggregate_rise(const double* cur, const double* prev, std::size_t rows, Aggregate aggregate,
                      std::vector<double>& scratch) {
    if (rows == 0) return 0.0;
    if (aggregate == Aggregate::mean) {
        double acc = 0.0;
        for (std::size_t r = 0; r < rows; ++r) acc += std::max(0.0, cur[r] - prev[r]);
        return acc / static_cast<double>(rows);
    }
    scratch.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) scratch[r] = std::max(0.0, cur[r] - prev[r]);
    return median_inplace(scratch);
}

// Python-style floor(a / b) for the window sizes, as a whole number of frames.
std::size_t frames_floor(double seconds_times_sr, std::size_t hop) {
    const double v = std::floor(seconds_times_sr / static_cast<double>(hop));
    return v > 0.0 ? static_cast<std::size_t>(v) : 0;
}

}  // namespace

namespace {

// The mel spectrogram of onset_strength in dB, floored 80 dB below its peak.
Spectrogram onset_spectrogram_db(const MonoSource& y, double sr, std::size_t hop) {
    Spectrogram S = mel_power_spectrogram(y, sr, kOnsetFft, hop);
    const std::size_t frames = S.frames;
    // The peak is a maximum, so taking it per block first gives the same value as one pass.
    std::vector<double> block_peak((frames + kOnsetBlockFrames - 1) / kOnsetBlockFrames,
                                   -std::numeric_limits<double>::infinity());
    for_each_frame_block(frames, kOnsetBlockFrames, [&](std::size_t first, std::size_t last) {
        double peak = -std::numeric_limits<double>::infinity();
        for (double* v = S.frame(first); v != S.frame(last); ++v) {
            *v = 10.0 * std::log10(std::max(1e-10, *v));
            peak = std::max(peak, *v);
        }
        block_peak[first / kOnsetBlockFrames] = peak;
    });
    const double peak = std::accumulate(block_peak.begin(), block_peak.end(), -std::numeric_limits<double>::infinity(),
                                        [](double a, double b) { return std::max(a, b); });
    for_each_frame_block(frames, kOnsetBlockFrames, [&](std::size_t first, std::size_t last) {
        for (double* v = S.frame(first); v != S.frame(last); ++v) *v = std::max(*v, peak - kTopDb);
    });
    return S;
}

// The envelope of a dB spectrogram: the rise between frames t-1 and t lands at t - 1 + delay,
// cut to the signal's frames.
std::vector<double> rise_envelope(const Spectrogram& S, std::size_t hop, Aggregate aggregate) {
    const std::size_t frames = S.frames;
    const std::size_t delay = 1 + kOnsetFft / (2 * hop);
    std::vector<double> env(frames, 0.0);
    const std::size_t rises = frames > delay ? frames - delay : 0;  // t = 1 .. rises
    for_each_frame_block(rises, kOnsetBlockFrames, [&](std::size_t first, std::size_t last) {
        std::vector<double> scratch;
        for (std::size_t t = first + 1; t <= last; ++t)
            env[t - 1 + delay] = aggregate_rise(S.frame(t), S.frame(t - 1), S.rows, aggregate, scratch);
    });
    return env;
}

}  // namespace

std::vector<double> onset_strength(const std::vector<float>& y, double sr, std::size_t hop, Aggregate aggregate) {
    assert(sr > 0.0 && hop >= 1);
    return rise_envelope(onset_spectrogram_db(y, sr, hop), hop, aggregate);
}

OnsetEnvelopes onset_strength_mean_and_median(const MonoSource& y, double sr, std::size_t hop) {
    assert(sr > 0.0 && hop >= 1);
    const Spectrogram S = onset_spectrogram_db(y, sr, hop);
    return {rise_envelope(S, hop, Aggregate::mean), rise_envelope(S, hop, Aggregate::median)};
}

std::vector<double> onset_strength_spectrogram(const Spectrogram& S, std::size_t max_size, Aggregate aggregate) {
    assert(max_size >= 1);
    std::vector<double> env(S.frames, 0.0);
    if (S.rows == 0 || S.frames < 2) return env;
    const std::size_t before = max_size / 2;
    const std::size_t after = max_size - 1 - before;
    std::vector<double> ref(S.rows);
    std::vector<double> scratch;
    for (std::size_t t = 1; t < S.frames; ++t) {
        const double* prev = S.frame(t - 1);
        if (max_size == 1) {
            std::copy(prev, prev + S.rows, ref.begin());
        } else {
            for (std::size_t r = 0; r < S.rows; ++r) {
                const std::size_t lo = r >= before ? r - before : 0;
                const std::size_t hi = std::min(S.rows - 1, r + after);
                ref[r] = *std::max_element(prev + lo, prev + hi + 1);
            }
        }
        env[t] = aggregate_rise(S.frame(t), ref.data(), S.rows, aggregate, scratch);
    }
    return env;
}

Spectrogram amplitude_to_db_relative_to_max(const Spectrogram& S, std::size_t first_row, std::size_t end_row) {
    constexpr double amin = 1e-5;
    end_row = std::min(end_row, S.rows);
    first_row = std::min(first_row, end_row);
    double peak = 0.0;
    for (double v : S.values) peak = std::max(peak, v);
    // Relative to the peak the largest value is 0 dB, so the floor sits at -80 dB.
    const double ref_db = 20.0 * std::log10(std::max(amin, peak));
    Spectrogram out(end_row - first_row, S.frames);
    for (std::size_t t = 0; t < S.frames; ++t) {
        const double* in = S.frame(t);
        double* o = out.frame(t);
        for (std::size_t r = first_row; r < end_row; ++r)
            o[r - first_row] = std::max(20.0 * std::log10(std::max(amin, in[r])) - ref_db, -kTopDb);
    }
    return out;
}

PeakPickParams onset_peak_params(double sr, std::size_t hop) {
    PeakPickParams p;
    p.pre_max = frames_floor(0.03 * sr, hop);
    p.post_max = 1;
    p.pre_avg = frames_floor(0.10 * sr, hop);
    p.post_avg = frames_floor(0.10 * sr, hop) + 1;
    p.wait = frames_floor(0.03 * sr, hop);
    p.delta = 0.07;
    return p;
}

std::vector<std::size_t> peak_pick(const std::vector<double>& x, const PeakPickParams& p) {
    const std::size_t n = x.size();
    std::vector<std::size_t> peaks;
    if (n == 0) return peaks;
    // Prefix sums for the local mean.
    std::vector<double> prefix(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + x[i];
    bool have_last = false;
    std::size_t last = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] == 0.0) continue;
        const std::size_t mlo = i >= p.pre_max ? i - p.pre_max : 0;
        const std::size_t mhi = std::min(n, i + std::max<std::size_t>(p.post_max, 1));
        if (*std::max_element(x.begin() + static_cast<long>(mlo), x.begin() + static_cast<long>(mhi)) != x[i]) continue;
        const std::size_t alo = i >= p.pre_avg ? i - p.pre_avg : 0;
        const std::size_t ahi = std::min(n, i + std::max<std::size_t>(p.post_avg, 1));
        const double mean = (prefix[ahi] - prefix[alo]) / static_cast<double>(ahi - alo);
        if (!(x[i] >= mean + p.delta)) continue;
        if (have_last && i <= last + p.wait) continue;
        peaks.push_back(i);
        last = i;
        have_last = true;
    }
    return peaks;
}

std::vector<std::size_t> onset_detect(const std::vector<double>& envelope, double sr, std::size_t hop) {
    if (envelope.empty()) return {};
    const auto [lo_it, hi_it] = std::minmax_element(envelope.begin(), envelope.end());
    const double lo = *lo_it;
    const double range = *hi_it - lo;
    if (!(range > 0.0)) return {};
    std::vector<double> scaled(envelope.size());
    for (std::size_t i = 0; i < envelope.size(); ++i) scaled[i] = (envelope[i] - lo) / range;
    return peak_pick(scaled, onset_peak_params(sr, hop));
}

}  // namespace velmora::dsp
