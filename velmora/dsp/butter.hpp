#pragma once
// Digital Butterworth filters as second-order sections.
//
// The design is the textbook chain: analog prototype poles on the unit circle, frequency
// transform to the pre-warped cutoff (low-pass, high-pass or band-pass), bilinear transform
// to the z-plane, then pairing of poles and zeros into sections (nearest pairing, the poles
// closest to the unit circle in the last section, the overall gain in the first). The
// sections are the same, to rounding, as the usual `butter(..., output='sos')`.

#include "velmora/dsp/sos.hpp"

namespace velmora::dsp {

/// Low-pass of `order` (>= 1) at `cutoff_hz` for sample rate `fs` (Hz).
/// Throws ValueError unless 0 < cutoff_hz < fs / 2 and order >= 1.
Sos butter_lowpass(int order, double cutoff_hz, double fs);

/// High-pass, same contract as butter_lowpass.
Sos butter_highpass(int order, double cutoff_hz, double fs);

/// Band-pass between `low_hz` and `high_hz` (2 * order poles, `order` sections).
/// Throws ValueError unless 0 < low_hz < high_hz < fs / 2 and order >= 1.
Sos butter_bandpass(int order, double low_hz, double high_hz, double fs);

}  // namespace velmora::dsp
