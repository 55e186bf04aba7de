#pragma once
// Reference matching: masters a track by matching it to a reference track instead of
// running the proposed chain. Loudness is matched, the reference's smoothed average
// spectrum is imposed through one long linear-phase FIR, loudness is matched again, the
// true peak is limited at -0.3 dBTP and the result is written as 16-bit PCM with TPDF dither.
//
//   spectrum    mono (channel mean), Hann frames of 8192 every 4096 samples (one zero-padded
//               frame when shorter), mean magnitude of the real FFT: 4097 bins
//   smoothing   bin 0 kept; bin k at f = k rate / 8192 becomes the mean of every bin in
//               [f 2^-1/6, f 2^1/6] (ends included)
//   correction  reference / (target + 1e-10) per bin, held within +-12 dB
//   kernel      zero-phase inverse FFT of the correction, rotated to centre 4096, Hann
//               windowed: 8192 taps; output sample k is sample k + 4095 of the full convolution
//
// The output has the target's rate, channel count and length; a reference at another rate is
// resampled to the target's first.

#include "velmora/core/audio_buffer.hpp"

#include <cstddef>
#include <filesystem>
#include <vector>

namespace velmora::processors {

inline constexpr std::size_t REFERENCE_FFT_SIZE = 8192;            ///< analysis frame, FFT and FIR length
inline constexpr std::size_t REFERENCE_HOP = 4096;                 ///< frame hop
inline constexpr double REFERENCE_MAX_CORRECTION_DB = 12.0;        ///< largest boost or cut of any bin
inline constexpr double REFERENCE_SMOOTH_OCTAVE_FRAC = 1.0 / 6.0;  ///< half-width of the smoothing band, octaves
inline constexpr double REFERENCE_CEILING_DB = -0.3;               ///< output ceiling, dBTP

/// Matches `target` to `reference` and writes the result to `output` (16-bit PCM, TPDF
/// dither, container from the extension), creating its folder. Returns the samples written,
/// before dither: frames x channels of the target, within +-10^(-0.3/20).
///
/// Refuses, before anything is read or written: an output that is the target or the
/// reference file (ValueError), and a target or reference whose header puts it above the
/// engine's in-memory budget (MemoryError). Read failures are DecodeError Unreadable; the
/// loudness meter's refusals (more than five channels, a rate of 3364 Hz or less) and the
/// writer's failures propagate unchanged.
FloatBuffer match_reference(const std::filesystem::path& target, const std::filesystem::path& reference,
                            const std::filesystem::path& output);

/// `audio` scaled so that its integrated loudness (BS.1770-4 at `sample_rate`) becomes
/// `reference_lufs`; unchanged when either loudness is not finite (silence, under 400 ms).
FloatBuffer match_loudness(const FloatBuffer& audio, double reference_lufs, double sample_rate);

/// Mean magnitude spectrum (4097 bins) of the channel mean of `audio` over Hann frames of
/// 8192 samples every 4096; audio shorter than one frame is zero-padded to one frame.
std::vector<double> average_magnitude(const FloatBuffer& audio);

/// Fractional-octave smoothing of a 4097-bin magnitude spectrum at `sample_rate`: bin 0 kept,
/// every other bin the mean of the bins within 1/6 octave either side of it.
std::vector<double> smooth_log_freq(const std::vector<double>& magnitude, double sample_rate);

/// The 8192-tap linear-phase FIR that imposes `reference` on `target` (smoothed spectra of
/// 4097 bins each), each bin's gain held within +-12 dB.
std::vector<double> matching_kernel(const std::vector<double>& target, const std::vector<double>& reference);

}  // namespace velmora::processors
