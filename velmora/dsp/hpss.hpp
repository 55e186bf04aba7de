#pragma once
// Harmonic/percussive separation of a magnitude spectrogram by median filtering.
//
// Harmonic energy is smooth across time, percussive energy across frequency: a median filter
// of kernel frames along time gives the harmonic estimate H, one of kernel bins along
// frequency the percussive estimate P (edges mirrored, the edge value repeated); soft masks
// built from the two estimates split the input.

#include "velmora/dsp/stft.hpp"

#include <cstddef>

namespace velmora::dsp {

struct HpssResult {
    Spectrogram harmonic;
    Spectrogram percussive;
};

/// Splits magnitude S. Masks: harmonic = H^p / (H^p + (margin_harmonic*P)^p), percussive =
/// P^p / (P^p + (margin_percussive*H)^p), computed relative to the larger term; where both
/// terms vanish the mask is 0.5 when both margins are 1 and 0 otherwise.
/// kernel >= 1, power > 0, margins >= 1.
HpssResult hpss(const Spectrogram& S, std::size_t kernel = 31, double power = 2.0, double margin_harmonic = 1.0,
                double margin_percussive = 1.0);

}  // namespace velmora::dsp
