#pragma once
// Level conversions and peak measurements of whole buffers.

#include "velmora/core/audio_buffer.hpp"

#include <cstddef>

namespace velmora {

/// 10^(db/20).
double db_to_linear(double db);
/// 20*log10(linear); minus infinity for 0 or below.
double linear_to_db(double linear);

/// Whether every sample is finite (neither NaN nor infinite); read in stretches on the pool.
bool all_finite(const AudioBuffer& buffer);

/// Largest absolute sample over all channels.
template <typename T>
double measure_sample_peak(const Frames<T>& buffer);

/// Largest absolute sample of the buffer upsampled by `oversampling` (81-tap Kaiser FIR, beta
/// 5.0, cut-off at the original Nyquist, gain `oversampling`; zeros beyond both ends), linear.
/// The filter runs in T. `sample_rate` is not used. The buffer must not be empty.
template <typename T>
double measure_true_peak(const Frames<T>& buffer, int sample_rate, std::size_t oversampling = 4);
/// The same reading of a double buffer whose every sample is a float (a float buffer widened):
/// the filter runs in single precision, as for that float buffer, whose reading this is.
double measure_true_peak_of_floats(const AudioBuffer& buffer, int sample_rate, std::size_t oversampling = 4);

/// The buffer scaled so that its sample peak equals `target_peak`; unchanged when its peak is 0.
template <typename T>
Frames<T> gain_match(const Frames<T>& buffer, double target_peak);

}  // namespace velmora
