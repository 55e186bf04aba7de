#pragma once
// Onset strength envelopes and onset peak picking.
//
// The envelope is a spectral flux: the frame-to-frame rise of a log spectrogram, negatives
// dropped, aggregated over the frequency rows. Peak picking finds frames that are a local
// maximum and stand above a local mean by a margin, at least `wait` frames apart.

#include "velmora/dsp/stft.hpp"

#include <cstddef>
#include <vector>

namespace velmora::dsp {

enum class Aggregate { mean, median };

/// Onset strength of a mono signal at sr Hz, one value per hop frame (1 + n/hop values):
/// a 128-band mel power spectrogram (n_fft 2048, Hann, centred) in dB (ref 1, floor 1e-10,
/// and no lower than 80 dB below its peak), the rise from the previous frame per band,
/// negatives dropped, aggregated over the bands, then delayed by 1 + n_fft/(2*hop) frames
/// (zeros in front) so that each value lines up with the frame where the rise happened.
/// sr > 0 and hop >= 1.
std::vector<double> onset_strength(const std::vector<float>& y, double sr, std::size_t hop,
                                   Aggregate aggregate = Aggregate::mean);

/// Both aggregates of onset_strength from one spectrogram: the same values as two calls.
struct OnsetEnvelopes {
    std::vector<double> mean;
    std::vector<double> median;
};
OnsetEnvelopes onset_strength_mean_and_median(const MonoSource& y, double sr, std::size_t hop);

/// Onset strength on a given, already scaled spectrogram, frames not centred: the reference is
/// the spectrogram with a maximum filter of max_size rows across frequency (edges clipped);
/// env[0] = 0 and env[t] = aggregate over rows of max(0, S[r][t] - ref[r][t-1]).
/// Same length as S.frames. max_size >= 1; a spectrogram without rows gives zeros.
std::vector<double> onset_strength_spectrogram(const Spectrogram& S, std::size_t max_size,
                                               Aggregate aggregate = Aggregate::mean);

/// Decibels of rows [first_row, end_row) of an amplitude spectrogram relative to the maximum of
/// the whole spectrogram: 20*log10(max(1e-5, S)) - 20*log10(max(1e-5, max S)), floored at
/// -80 dB. end_row is limited to S.rows; the default converts every row.
Spectrogram amplitude_to_db_relative_to_max(const Spectrogram& S, std::size_t first_row = 0,
                                            std::size_t end_row = static_cast<std::size_t>(-1));

/// Peak-picking windows, in frames.
struct PeakPickParams {
    std::size_t pre_max = 0;   // frames before n in the local-maximum window
    std::size_t post_max = 1;  // frames from n on (n itself counts) in that window
    std::size_t pre_avg = 0;   // frames before n in the local-mean window
    std::size_t post_avg = 1;  // frames from n on in that window
    double delta = 0.07;       // margin above the local mean
    std::size_t wait = 0;      // frames to skip after a peak
};

/// The usual onset windows for a frame rate sr/hop: 30 ms before for the maximum, 100 ms on
/// each side for the mean, 30 ms wait, delta 0.07 (each a whole number of frames, rounded down).
PeakPickParams onset_peak_params(double sr, std::size_t hop);

/// Frames n with x[n] != 0, x[n] equal to the maximum of x[n-pre_max .. n+post_max-1], and
/// x[n] >= mean of x[n-pre_avg .. n+post_avg-1] + delta (windows clipped to x), keeping a
/// peak only when it lies more than `wait` frames after the last kept one. Ascending.
std::vector<std::size_t> peak_pick(const std::vector<double>& x, const PeakPickParams& params);

/// Onset frames of an envelope: the envelope is scaled to [0, 1] (minus its minimum, over its
/// maximum) and peak-picked with onset_peak_params(sr, hop). An all-constant envelope has none.
std::vector<std::size_t> onset_detect(const std::vector<double>& envelope, double sr, std::size_t hop);

}  // namespace velmora::dsp
