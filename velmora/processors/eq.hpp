#pragma once
// The equalisers of the mastering chain: peaking bell, zero-phase Butterworth high-pass and
// the two cookbook shelves. Frequencies in Hz, gains in dB, sample_rate in Hz.
//
// Each returns a new buffer of the input's shape; the input is never changed. Bell and
// shelves run causally per channel from zero state (the BiquadCascade the streaming filters
// run too) and clamp their frequency to [1, 0.49 * sample_rate], so a request at or above
// Nyquist runs just below it.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/dsp/sos.hpp"

namespace velmora::processors {

/// The default slope of `high_shelf`: 1/sqrt(2).
inline constexpr double kHighShelfDefaultQ = 0.7071067811865475;
/// The fixed slope of `low_shelf` (slightly different from 1/sqrt(2)).
inline constexpr double kLowShelfSlope = 0.707;

/// Peaking bell (a cut or a boost) at `freq` with quality `q` (q <= 0 is not refused; its
/// result is undefined).
AudioBuffer parametric_cut(const AudioBuffer& audio, int sample_rate, double freq, double gain_db, double q);
/// The same on a buffer the caller gives up, filtered in place.
AudioBuffer parametric_cut(AudioBuffer&& audio, int sample_rate, double freq, double gain_db, double q);

// Kept apart from the causal StatefulBiquad::highpass on purpose: zero phase needs the whole track.
/// Butterworth high-pass of `order`, run forwards and backwards (zero phase, twice the
/// slope). The cutoff is clamped to [1, 0.49 * sample_rate]. Throws ValueError for a signal
/// not longer than the zero-phase edge extension (15 frames at order 4).
AudioBuffer highpass_filter(const AudioBuffer& audio, int sample_rate, double cutoff, int order = 4);

/// High shelf in slope form; `q` is the slope parameter. Throws ValueError "q must be
/// positive" for q <= 0.
AudioBuffer high_shelf(const AudioBuffer& audio, int sample_rate, double freq, double gain_db,
                       double q = kHighShelfDefaultQ);
/// The same on a buffer the caller gives up, filtered in place.
AudioBuffer high_shelf(AudioBuffer&& audio, int sample_rate, double freq, double gain_db,
                       double q = kHighShelfDefaultQ);

/// Low shelf in slope form with the fixed slope 0.707.
AudioBuffer low_shelf(const AudioBuffer& audio, int sample_rate, double freq, double gain_db);
/// The same on a buffer the caller gives up, filtered in place.
AudioBuffer low_shelf(AudioBuffer&& audio, int sample_rate, double freq, double gain_db);

/// The one section that parametric_cut, high_shelf and low_shelf run (same arguments, same
/// refusal), for callers that run it a block at a time through a BiquadCascade.
dsp::Section parametric_cut_design(int sample_rate, double freq, double gain_db, double q);
dsp::Section high_shelf_design(int sample_rate, double freq, double gain_db, double q = kHighShelfDefaultQ);
dsp::Section low_shelf_design(int sample_rate, double freq, double gain_db);

}  // namespace velmora::processors
