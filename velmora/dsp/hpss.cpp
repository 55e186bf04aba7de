#include "velmora/dsp/hpss.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <vector>

namespace velmora::dsp {

namespace {

// A centred running median with mirrored edges
// (d c b a | a b c d), odd or even kernel (the window starts kernel/2 before the centre).
void median_filter_1d(const double* in, std::size_t stride, std::size_t n, std::size_t kernel, double* out,
                      std::size_t out_stride) {
    if (n == 0) return;
    const auto nn = static_cast<long long>(n);
    const auto period = 2 * nn;
    const auto mirror = [&](long long i) {
        i %= period;
        if (i < 0) i += period;
        return i < nn ? i : period - 1 - i;
    };
    const long long before = static_cast<long long>(kernel / 2);
    // The mirrored sequence, then a sorted window slid along it.
    std::vector<double> ext(n + kernel - 1);
    for (std::size_t j = 0; j < ext.size(); ++j)
        ext[j] = in[static_cast<std::size_t>(mirror(static_cast<long long>(j) - before)) * stride];
    std::vector<double> win(ext.begin(), ext.begin() + static_cast<long>(kernel));
    std::sort(win.begin(), win.end());
    const std::size_t mid = kernel / 2;
    out[0] = win[mid];
    for (std::size_t i = 1; i < n; ++i) {
        win.erase(std::lower_bound(win.begin(), win.end(), ext[i - 1]));
        const double incoming = ext[i + kernel - 1];
        win.insert(std::upper_bound(win.begin(), win.end(), incoming), incoming);
        out[i * out_stride] = win[mid];
    }
}

// Soft mask of x against ref, computed relative to the larger of the two.
double softmask(double x, double ref, double power, bool split_zeros) {
    const double z = std::max(x, ref);
    if (z < std::numeric_limits<double>::min()) return split_zeros ? 0.5 : 0.0;
    const double a = std::pow(x / z, power);
    const double b = std::pow(ref / z, power);
    return a / (a + b);
}

}  // namespace

HpssResult hpss(const Spectrogram& S, std::size_t kernel, double power, double margin_harmonic,
                double margin_percussive) {
    assert(kernel >= 1 && power > 0.0 && margin_harmonic >= 1.0 && margin_percussive >= 1.0);
    Spectrogram harm(S.rows, S.frames), perc(S.rows, S.frames);
    if (S.rows == 0 || S.frames == 0) return {harm, perc};
    // Harmonic: along time in each row (stride = rows); percussive: along frequency in each frame.
    for (std::size_t r = 0; r < S.rows; ++r)
        median_filter_1d(S.values.data() + r, S.rows, S.frames, kernel, harm.values.data() + r, S.rows);
    for (std::size_t t = 0; t < S.frames; ++t) median_filter_1d(S.frame(t), 1, S.rows, kernel, perc.frame(t), 1);

    const bool split_zeros = margin_harmonic == 1.0 && margin_percussive == 1.0;
    HpssResult out{Spectrogram(S.rows, S.frames), Spectrogram(S.rows, S.frames)};
    for (std::size_t i = 0; i < S.values.size(); ++i) {
        const double h = harm.values[i], p = perc.values[i];
        out.harmonic.values[i] = S.values[i] * softmask(h, p * margin_harmonic, power, split_zeros);
        out.percussive.values[i] = S.values[i] * softmask(p, h * margin_percussive, power, split_zeros);
    }
    return out;
}

}  // namespace velmora::dsp
