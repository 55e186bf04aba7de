#pragma once
// Convolution through the FFT, and FIR decimation.

#include <cstddef>
#include <vector>

namespace velmora::dsp {

/// Full linear convolution of a and b (a.size() + b.size() - 1 samples; empty when either
/// is empty), computed with one real FFT of a smooth length: O(n log n).
std::vector<double> fftconvolve(const std::vector<double>& a, const std::vector<double>& b);

/// The smallest length >= n whose only prime factors are 2, 3, 5 and 7 (n 0 gives 0).
std::size_t next_fast_len(std::size_t n);

/// Keeps every q-th sample after a zero-phase anti-aliasing FIR: a Hamming-window low-pass
/// of 20 q + 1 taps with its cutoff at the new Nyquist frequency, applied by the polyphase
/// resampler (so output sample k sits at input sample k q). ceil(n / q) samples; q >= 1,
/// and q == 1 returns a copy.
std::vector<double> decimate_fir(const std::vector<double>& x, std::size_t q);

}  // namespace velmora::dsp
