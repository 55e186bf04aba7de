#include "velmora/dsp/mel.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace velmora::dsp {

namespace {
constexpr double kLinearHzPerMel = 200.0 / 3.0;
constexpr double kLogStartHz = 1000.0;
constexpr double kLogStartMel = kLogStartHz / kLinearHzPerMel;  // 15
const double kLogStep = std::log(6.4) / 27.0;
}  // namespace

double hz_to_mel(double hz) {
    if (hz >= kLogStartHz) return kLogStartMel + std::log(hz / kLogStartHz) / kLogStep;
    return hz / kLinearHzPerMel;
}

double mel_to_hz(double mel) {
    if (mel >= kLogStartMel) return kLogStartHz * std::exp(kLogStep * (mel - kLogStartMel));
    return kLinearHzPerMel * mel;
}

std::vector<MelFilter> mel_filterbank(double sr, std::size_t n_fft, std::size_t n_mels, double fmin, double fmax) {
    assert(sr > 0.0 && n_fft >= 2 && n_mels >= 1);
    const std::size_t bins = n_fft / 2 + 1;
    // Edges: n_mels + 2 points evenly spaced in mel.
    const double lo = hz_to_mel(fmin);
    const double hi = hz_to_mel(fmax);
    std::vector<double> edges(n_mels + 2);
    for (std::size_t i = 0; i < edges.size(); ++i)
        edges[i] = mel_to_hz(lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n_mels + 1));

    std::vector<MelFilter> bank(n_mels);
    for (std::size_t m = 0; m < n_mels; ++m) {
        const double left = edges[m], centre = edges[m + 1], right = edges[m + 2];
        const double norm = 2.0 / (right - left);
        std::vector<double> w(bins, 0.0);
        std::size_t first = bins, last = 0;
        for (std::size_t k = 0; k < bins; ++k) {
            const double f = sr * static_cast<double>(k) / static_cast<double>(n_fft);
            const double rising = (f - left) / (centre - left);
            const double falling = (right - f) / (right - centre);
            const double v = std::max(0.0, std::min(rising, falling));
            if (v > 0.0) {
                w[k] = v * norm;
                first = std::min(first, k);
                last = k;
            }
        }
        if (first <= last && first < bins)
            bank[m] = {first, std::vector<double>(w.begin() + static_cast<long>(first),
                                                  w.begin() + static_cast<long>(last) + 1)};
    }
    return bank;
}

Spectrogram mel_power_spectrogram(const MonoSource& x, double sr, std::size_t n_fft, std::size_t hop,
                                  std::size_t n_mels) {
    const auto bank = mel_filterbank(sr, n_fft, n_mels, 0.0, sr / 2.0);
    Spectrogram mel(n_mels, centred_frame_count(x.size(), hop));
    const std::size_t bins = n_fft / 2 + 1;
    // Frame by frame: the linear-frequency spectrogram is never held whole.
    for_each_stft_frame(x, n_fft, hop, [&](std::size_t t, const std::complex<double>* spec) {
        thread_local std::vector<double> power;  // frames run on several threads
        power.resize(bins);
        for (std::size_t b = 0; b < bins; ++b) power[b] = std::norm(spec[b]);
        double* out = mel.frame(t);
        for (std::size_t m = 0; m < n_mels; ++m) {
            double acc = 0.0;
            const auto& f = bank[m];
            for (std::size_t j = 0; j < f.weights.size(); ++j) acc += f.weights[j] * power[f.first + j];
            out[m] = acc;
        }
    });
    return mel;
}

}  // namespace velmora::dsp
