#pragma once
// Single-section designs: the Audio EQ Cookbook bell and shelves, and the resonant
// peak/notch pair. Frequencies in Hz, gains in dB, fs the sample rate in Hz.
//
// The cookbook designs clamp their frequency to [1, 0.49 * fs], so a request at or above
// Nyquist runs just below it (0.49 * 44100 = 21609 Hz) instead of failing.

#include "velmora/dsp/sos.hpp"

namespace velmora::dsp {

/// `freq` clamped to [1.0, 0.49 * fs], the range every cookbook design uses.
double clamp_eq_freq(double freq, double fs);

/// Peaking bell: +gain_db at freq, bandwidth set by q (alpha = sin(w0) / (2 q)).
/// q <= 0 gives an undefined section (not refused).
Section peaking_section(double freq, double gain_db, double q, double fs);

/// High shelf in slope form: alpha = sin(w0)/2 * sqrt((A + 1/A) (1/slope - 1) + 2).
/// slope must be positive (not checked here; callers refuse it with their own message).
Section high_shelf_section(double freq, double gain_db, double slope, double fs);

/// Low shelf in slope form (same alpha as the high shelf).
Section low_shelf_section(double freq, double gain_db, double slope, double fs);

/// Low shelf in Q form: alpha = sin(w0) / (2 q), q raised to at least 0.05 and the gain
/// clamped to [-18, 18] dB.
Section low_shelf_q_section(double freq, double gain_db, double q, double fs);

/// High shelf in Q form: alpha = sin(w0) / (2 q), with the low shelf's bounds.
Section high_shelf_q_section(double freq, double gain_db, double q, double fs);

/// Second-order resonant band-pass with unit gain at `freq_hz` and -3 dB bandwidth
/// freq_hz / q. Throws ValueError unless 0 <= freq_hz <= fs / 2.
Section iirpeak(double freq_hz, double q, double fs);

/// Second-order notch at `freq_hz` with -3 dB bandwidth freq_hz / q (same refusal).
Section iirnotch(double freq_hz, double q, double fs);

}  // namespace velmora::dsp
