#pragma once
// Kept apart from StatefulCompressor: attack capped at 30 ms, side chain and knee rounded otherwise (1e-9 apart).
// Feedback (FET-style) compressor.
//
// The detector listens to the compressor's own output before make-up gain, through a
// second-order high-pass side chain; a soft knee maps its level to a target reduction; the
// envelope follows it with a fast attack and a release that slows down the deeper the
// reduction is (program-dependent release). All channels share one gain, driven by the
// loudest channel. Inputs longer than 60 s are processed in 60 s chunks with the loop state
// carried across, giving exactly the result of one pass with a bounded working copy.

#include "velmora/core/audio_buffer.hpp"

#include <optional>
#include <vector>

namespace velmora::processors {

/// Chunk length of long inputs, seconds.
inline constexpr double CHUNK_SECONDS = 60.0;

struct CompressorSettings {
    double threshold_db = -18.0;      ///< dBFS
    double ratio = 2.0;               ///< clamped to [1, 20]; 1 (or below) leaves audio untouched
    double attack_ms = 1.0;           ///< clamped to [0.02, 30]
    double release_ms = 100.0;        ///< clamped to [50, 1200]; stretched by the reduction
    double knee_db = 6.0;             ///< full width of the soft knee, dB; 0 is a hard knee
    double sc_hpf_hz = 80.0;          ///< side-chain high-pass, Hz; at least 1
    double pd_factor = 1.5;           ///< release time x (1 + pd_factor x |reduction dB|)
    std::optional<double> makeup_db;  ///< none: automatic, half a full-scale signal's reduction
};

/// Compressed copy of `audio` (frames x channels) at `sample_rate` Hz, in the input's sample
/// type; the loop runs in double precision. Throws ValueError "sample_rate must be positive"
/// for a rate that is not finite and positive.
template <typename T>
Frames<T> compress(const Frames<T>& audio, double sample_rate, const CompressorSettings& settings = {});
/// The same on a double buffer in place (the same samples `compress` returns).
void compress_inplace(AudioBuffer& audio, double sample_rate, const CompressorSettings& settings = {});

namespace detail {

/// What one chunk hands to the next.
struct CompressorState {
    double envelope_db = 0.0;         ///< gain reduction, 0 or negative
    double w1 = 0.0, w2 = 0.0;        ///< side-chain filter (direct form II)
    std::vector<double> last_output;  ///< the previous output frame, one value per channel
};

/// The compressor over one block of a longer interleaved input (frames x channels), in
/// place. `state` carries from block to block: start with a default state and `first` true
/// for the input's first block, and consecutive blocks come out exactly as the whole input in
/// one piece would. Settings are checked as by `compress`; a ratio of 1 leaves the block as it is.
void compress_block(double* x, std::size_t frames, std::size_t channels, double sample_rate,
                    const CompressorSettings& settings, CompressorState& state, bool first);

/// Two independent mono compressors, one per channel of a (frames x 2) interleaved block, in
/// place, each with its own state: the same values as compress_block on each channel by
/// itself, with the two serial loops run side by side so that one core overlaps them.
void compress_block_pair(double* x, std::size_t frames, double sample_rate, const CompressorSettings& settings,
                         CompressorState& left, CompressorState& right, bool first);

/// The per-sample loop over a whole input in one piece (reference for the chunked route).
template <typename T>
Frames<T> compress_loop(const Frames<T>& audio, double sample_rate, const CompressorSettings& settings);

}  // namespace detail

}  // namespace velmora::processors
