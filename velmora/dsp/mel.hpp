#pragma once
// Mel filterbank and mel power spectrogram (Slaney mel scale and area normalisation).

#include "velmora/dsp/stft.hpp"

#include <cstddef>
#include <vector>

namespace velmora::dsp {

/// Hz to mel on the Slaney scale: linear (200/3 Hz per mel) below 1 kHz, logarithmic above.
double hz_to_mel(double hz);
/// Inverse of hz_to_mel.
double mel_to_hz(double mel);

/// One triangular filter: weights for bins first..first+weights.size()-1 (all others zero).
struct MelFilter {
    std::size_t first = 0;
    std::vector<double> weights;
};

/// n_mels triangular filters over the n_fft/2+1 bins of an n_fft-point spectrum at sr Hz,
/// edges evenly spaced in mel from fmin to fmax, each scaled by 2/(upper edge - lower edge) Hz
/// so that every filter has the same area. A filter narrower than one bin may be all zero.
std::vector<MelFilter> mel_filterbank(double sr, std::size_t n_fft, std::size_t n_mels, double fmin, double fmax);

/// Mel power spectrogram of x: |STFT|^2 (Hann, centred, n_fft, hop) through 128 filters
/// from 0 Hz to sr/2. Rows are the mel bands.
Spectrogram mel_power_spectrogram(const MonoSource& x, double sr, std::size_t n_fft, std::size_t hop,
                                  std::size_t n_mels = 128);

}  // namespace velmora::dsp
