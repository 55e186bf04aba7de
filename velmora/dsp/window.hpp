#pragma once
// Windows and windowed-sinc FIR design.

#include <cstddef>
#include <vector>

namespace velmora::dsp {

/// Modified Bessel function of the first kind, order 0. Relative error ~1e-16 for |x| < 700.
double bessel_i0(double x);

/// Kaiser window of `length` points with shape `beta` (symmetric; length 1 gives {1.0}).
std::vector<double> kaiser(std::size_t length, double beta);

/// Hamming window of `length` points (symmetric; length 1 gives {1.0}).
std::vector<double> hamming(std::size_t length);

/// Low-pass windowed-sinc FIR of `window.size()` taps shaped by `window`; `cutoff` is
/// relative to Nyquist (0 < cutoff < 1); the taps are scaled to unit gain at DC.
std::vector<double> firwin_lowpass(double cutoff, const std::vector<double>& window);

/// Low-pass windowed-sinc FIR of `numtaps` taps with a Kaiser window of `beta`.
/// `cutoff` is relative to Nyquist (0 < cutoff < 1). The taps are scaled to unit gain at DC.
std::vector<double> firwin_lowpass(std::size_t numtaps, double cutoff, double beta);

}  // namespace velmora::dsp
