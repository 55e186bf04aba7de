#include "velmora/dsp/tempogram.hpp"

#include "velmora/dsp/fft.hpp"
#include "velmora/dsp/frame_blocks.hpp"
#include "velmora/dsp/onset.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numbers>

namespace velmora::dsp {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Tempo in BPM of lag l frames (l may be fractional).
double lag_to_bpm(double lag, double sr, std::size_t hop) { return 60.0 * sr / (static_cast<double>(hop) * lag); }

// Log prior per lag; lags at or above max_tempo and lag 0 get -inf.
std::vector<double> log_prior(std::size_t win_length, double sr, std::size_t hop, const TempoPrior& prior) {
    std::vector<double> lp(win_length, kNegInf);
    // Every lag below the first one under max_tempo is excluded (the tempo falls with the lag).
    bool admitted = false;
    for (std::size_t l = 1; l < win_length; ++l) {
        const double bpm = lag_to_bpm(static_cast<double>(l), sr, hop);
        if (!admitted && !(bpm < prior.max_tempo)) continue;
        admitted = true;
        const double z = (std::log2(bpm) - std::log2(prior.start_bpm)) / prior.std_bpm;
        lp[l] = -0.5 * z * z;
    }
    return lp;
}

// The tempo of one tempogram column (or the averaged one): see estimate_tempo.
double column_tempo(const double* col, const std::vector<double>& lp, double sr, std::size_t hop) {
    const std::size_t n = lp.size();
    std::size_t best = 0;
    double best_score = kNegInf;
    // Columns are scaled to at most 1, so no lag scores above its prior plus log1p(1e6): a lag
    // whose prior cannot reach the best score so far is passed over without its logarithm.
    static const double top_strength = std::log1p(1e6) + 1e-9;
    for (std::size_t l = 0; l < n; ++l) {
        if (lp[l] + top_strength < best_score) continue;
        const double s = std::log1p(1e6 * col[l]) + lp[l];
        if (s > best_score) {
            best_score = s;
            best = l;
        }
    }
    if (best == 0 || best_score == kNegInf) return 0.0;
    // The prior may tip the choice to the shoulder of a peak that falls between two lags:
    // step to an admissible neighbour that is higher, then fit a parabola through the peak.
    if (best >= 2 && lp[best - 1] != kNegInf && col[best - 1] > col[best] &&
        (best + 1 >= n || col[best - 1] >= col[best + 1]))
        --best;
    else if (best + 1 < n && col[best + 1] > col[best])
        ++best;
    double lag = static_cast<double>(best);
    if (best + 1 < n) {
        const double a = col[best - 1], b = col[best], c = col[best + 1];
        const double denom = a - 2.0 * b + c;
        if (b >= a && b >= c && denom < 0.0) lag += std::clamp(0.5 * (a - c) / denom, -0.5, 0.5);
    }
    return lag_to_bpm(lag, sr, hop);
}

// Smallest n >= want whose only prime factors are 2, 3 and 5 (fast transform sizes).
std::size_t smooth_size(std::size_t want) {
    for (std::size_t n = std::max<std::size_t>(want, 1);; ++n) {
        std::size_t m = n;
        for (std::size_t p : {2u, 3u, 5u})
            while (m % p == 0) m /= p;
        if (m == 1) return n;
    }
}

std::size_t ac_window_frames(double seconds, double sr, std::size_t hop) {
    // Whole samples, then whole frames (both rounded down).
    const double samples = std::floor(seconds * sr);
    const double frames = std::floor(samples / static_cast<double>(hop));
    return frames >= 1.0 ? static_cast<std::size_t>(frames) : 1;
}

}  // namespace

namespace {

constexpr std::size_t kColumnBlock = 32;   // columns per task on the worker pool
constexpr std::size_t kColumnWave = 2048;  // columns held at once for an in-order visit

// What every column of one tempogram shares: the padded envelope, the window, the transform size.
struct ColumnSource {
    std::size_t win;
    std::vector<double> padded;
    std::vector<double> window;
    std::size_t nfft;

    ColumnSource(const std::vector<double>& env, std::size_t win_length)
        : win(win_length), window(hann_periodic(win_length)), nfft(smooth_size(2 * win_length - 1)) {
        // no wrap-around for lags below win_length (nfft >= 2 * win_length - 1)
        const std::size_t n = env.size();
        const std::size_t pad = win / 2;
        // Padded envelope: linear ramps from 0 up to each end value.
        padded.resize(n + 2 * pad);
        for (std::size_t j = 0; j < pad; ++j) {
            padded[j] = env.front() * static_cast<double>(j) / static_cast<double>(pad);
            padded[pad + n + j] = env.back() * static_cast<double>(pad - 1 - j) / static_cast<double>(pad);
        }
        std::copy(env.begin(), env.end(), padded.begin() + static_cast<long>(pad));
    }

    // Columns first..last-1, each handed to visit(t, column) with its win values.
    void columns(std::size_t first, std::size_t last,
                 const std::function<void(std::size_t, const double*)>& visit) const {
        OwnedRealFft& fft = thread_real_fft(nfft);
        double* buf = fft.input();
        Complex* spec = fft.spectrum();
        double* ac = fft.output();
        std::fill(buf + win, buf + nfft, 0.0);
        for (std::size_t t = first; t < last; ++t) {
            for (std::size_t k = 0; k < win; ++k) buf[k] = padded[t + k] * window[k];
            fft.forward();
            for (std::size_t k = 0; k <= nfft / 2; ++k) spec[k] = Complex(std::norm(spec[k]), 0.0);
            fft.inverse();
            double peak = 0.0;
            for (std::size_t l = 0; l < win; ++l) peak = std::max(peak, std::fabs(ac[l]));
            if (peak >= std::numeric_limits<double>::min())
                for (std::size_t l = 0; l < win; ++l) ac[l] /= peak;
            visit(t, ac);
        }
    }
};

}  // namespace

void for_each_tempogram_column(const std::vector<double>& env, std::size_t win_length,
                               const std::function<void(std::size_t, const double*)>& visit) {
    assert(win_length >= 1);
    if (env.empty()) return;
    const ColumnSource source(env, win_length);
    // A wave of columns is computed on the pool, then visited in frame order here.
    std::vector<double> held(std::min(kColumnWave, env.size()) * win_length);
    for_each_frame_wave(
        env.size(), kColumnBlock, kColumnWave,
        [&](std::size_t first, std::size_t last) {
            const std::size_t base = first - first % kColumnWave;
            source.columns(first, last, [&](std::size_t t, const double* col) {
                std::copy(col, col + win_length, held.data() + (t - base) * win_length);
            });
        },
        [&](std::size_t first, std::size_t last) {
            for (std::size_t t = first; t < last; ++t) visit(t, held.data() + (t - first) * win_length);
        });
}

void for_each_tempogram_column_concurrently(const std::vector<double>& env, std::size_t win_length,
                                            const std::function<void(std::size_t, const double*)>& visit) {
    assert(win_length >= 1);
    if (env.empty()) return;
    const ColumnSource source(env, win_length);
    for_each_frame_block(env.size(), kColumnBlock,
                         [&](std::size_t first, std::size_t last) { source.columns(first, last, visit); });
}

Spectrogram autocorrelation_tempogram(const std::vector<double>& env, std::size_t win_length) {
    Spectrogram tg(win_length, env.size());
    for_each_tempogram_column(env, win_length,
                              [&](std::size_t t, const double* col) { std::copy(col, col + win_length, tg.frame(t)); });
    return tg;
}

double estimate_tempo(const std::vector<double>& env, double sr, std::size_t hop, const TempoPrior& prior) {
    assert(sr > 0.0 && hop >= 1);
    if (env.empty()) return 0.0;
    const std::size_t win = ac_window_frames(prior.ac_size_s, sr, hop);
    std::vector<double> mean(win, 0.0);
    for_each_tempogram_column(env, win, [&](std::size_t, const double* col) {
        for (std::size_t l = 0; l < win; ++l) mean[l] += col[l];
    });
    for (auto& v : mean) v /= static_cast<double>(env.size());
    return column_tempo(mean.data(), log_prior(win, sr, hop, prior), sr, hop);
}

std::vector<double> estimate_tempo_per_frame(const std::vector<double>& env, double sr, std::size_t hop,
                                             const TempoPrior& prior) {
    assert(sr > 0.0 && hop >= 1);
    std::vector<double> tempi(env.size(), 0.0);
    if (env.empty()) return tempi;
    const std::size_t win = ac_window_frames(prior.ac_size_s, sr, hop);
    const auto lp = log_prior(win, sr, hop, prior);
    for_each_tempogram_column_concurrently(
        env, win, [&](std::size_t t, const double* col) { tempi[t] = column_tempo(col, lp, sr, hop); });
    return tempi;
}

std::vector<double> plp_from_envelope(const std::vector<double>& env, double sr, std::size_t hop,
                                      std::size_t win_length, double tempo_min, double tempo_max) {
    assert(sr > 0.0 && hop >= 1 && win_length >= 2);
    const std::size_t n = env.size();
    std::vector<double> pulse(n, 0.0);
    if (n == 0) return pulse;
    const std::size_t bins = win_length / 2 + 1;
    const std::size_t half = win_length / 2;
    const double N = static_cast<double>(win_length);
    // Bin k is a tempo of k * (60*sr/hop) / win_length BPM.
    const double bpm_per_bin = 60.0 * sr / static_cast<double>(hop) / N;
    const auto window = hann_periodic(win_length);

    // Output sample i sits at position i + half of the overlap-add; frames start at t = 0..n.
    std::vector<double> ola(n + win_length, 0.0);
    std::vector<double> norm(n + win_length, 0.0);
    const std::size_t frames = n + 1;
    // The unit-magnitude waves a kept bin is resynthesised from, for every bin inside the tempo
    // range: cos and sin of 2*pi*k*m/N, tabulated once instead of once per frame.
    std::vector<std::size_t> in_range;
    for (std::size_t k = 0; k < bins; ++k) {
        const double bpm = bpm_per_bin * static_cast<double>(k);
        if (!(bpm < tempo_min || bpm > tempo_max)) in_range.push_back(k);
    }
    const std::size_t first_bin = in_range.empty() ? 0 : in_range.front();
    std::vector<double> cos_table(in_range.size() * win_length), sin_table(in_range.size() * win_length);
    for (std::size_t j = 0; j < in_range.size(); ++j) {
        const double w0 = 2.0 * std::numbers::pi * static_cast<double>(in_range[j]) / N;
        for (std::size_t m = 0; m < win_length; ++m) {
            const double phase = w0 * static_cast<double>(m);
            cos_table[j * win_length + m] = std::cos(phase);
            sin_table[j * win_length + m] = std::sin(phase);
        }
    }
    // Each frame's resynthesised kept bins (win_length values per bin, in bin order), computed on
    // the pool a wave at a time and added in frame order, as one pass would.
    std::vector<std::vector<double>> parts(std::min(kColumnWave, frames));
    for_each_frame_wave(
        frames, kColumnBlock, kColumnWave,
        [&](std::size_t first, std::size_t last) {
            OwnedRealFft& fft = thread_real_fft(win_length);
            double* buf = fft.input();
            const Complex* spec = fft.spectrum();
            std::vector<std::size_t> keep;
            for (std::size_t t = first; t < last; ++t) {
                std::vector<double>& part = parts[t % kColumnWave];
                part.clear();
                // Frame t covers envelope samples t - half .. t - half + win_length - 1 (zeros outside).
                for (std::size_t k = 0; k < win_length; ++k) {
                    const long long i = static_cast<long long>(t + k) - static_cast<long long>(half);
                    buf[k] =
                        (i >= 0 && i < static_cast<long long>(n)) ? window[k] * env[static_cast<std::size_t>(i)] : 0.0;
                }
                fft.forward();
                // Strongest bin inside the tempo range; ties keep every equal bin.
                double peak = 0.0;
                keep.clear();
                for (const std::size_t k : in_range) {
                    const double mag = std::abs(spec[k]);
                    if (mag > peak) {
                        peak = mag;
                        keep.assign(1, k);
                    } else if (mag == peak && mag > 0.0) {
                        keep.push_back(k);
                    }
                }
                // Resynthesise the kept bins at unit magnitude (inverse real FFT, 1/N scaling).
                for (std::size_t k : keep) {
                    const Complex unit = spec[k] / (peak + std::sqrt(std::numeric_limits<double>::min()));
                    const bool edge = (k == 0) || (2 * k == win_length);
                    const double scale = (edge ? 1.0 : 2.0) / N;
                    const double* cos_k = cos_table.data() + (k - first_bin) * win_length;
                    const double* sin_k = sin_table.data() + (k - first_bin) * win_length;
                    for (std::size_t m = 0; m < win_length; ++m) {
                        const double v =
                            edge ? unit.real() * cos_k[m] : unit.real() * cos_k[m] - unit.imag() * sin_k[m];
                        part.push_back(window[m] * scale * v);
                    }
                }
            }
        },
        [&](std::size_t first, std::size_t last) {
            for (std::size_t t = first; t < last; ++t) {
                for (std::size_t m = 0; m < win_length; ++m) norm[t + m] += window[m] * window[m];
                const std::vector<double>& part = parts[t % kColumnWave];
                for (std::size_t at = 0; at < part.size(); at += win_length)
                    for (std::size_t m = 0; m < win_length; ++m) ola[t + m] += part[at + m];
            }
        });
    double top = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = norm[i + half];
        double v = s > std::numeric_limits<double>::min() ? ola[i + half] / s : ola[i + half];
        v = std::max(0.0, v);
        pulse[i] = v;
        top = std::max(top, v);
    }
    if (top >= std::numeric_limits<double>::min())
        for (auto& v : pulse) v /= top;
    return pulse;
}

std::vector<double> plp(const std::vector<float>& y, double sr, std::size_t hop) {
    return plp_from_envelope(onset_strength(y, sr, hop, Aggregate::median), sr, hop);
}

}  // namespace velmora::dsp
