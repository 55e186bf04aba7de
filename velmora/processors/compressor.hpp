#pragma once
// Feedback (FET-style) compressor, the whole-buffer route over the gain computer both routes
// share (compressor_gain.hpp), in its whole-buffer form.
//
// The detector listens to the compressor's own output before make-up gain, through a
// second-order high-pass side chain; a soft knee maps its level to a target reduction; the
// envelope follows it with a fast attack and a release that slows down the deeper the
// reduction is (program-dependent release). All channels share one gain, driven by the
// loudest channel. Inputs longer than 60 s are processed in 60 s chunks with the loop state
// carried across, giving exactly the result of one pass with a bounded working copy.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/processors/compressor_gain.hpp"

namespace velmora::processors {

/// Chunk length of long inputs, seconds.
inline constexpr double CHUNK_SECONDS = 60.0;

/// Compressed copy of `audio` (frames x channels) at `sample_rate` Hz, in the input's sample
/// type; the loop runs in double precision. The attack is clamped to [0.02, 30] ms. Throws ValueError "sample_rate must
/// be positive" for a rate that is not finite and positive.
template <typename T>
Frames<T> compress(const Frames<T>& audio, double sample_rate, const CompressorSettings& settings = {});

namespace detail {

/// The compressor over one block of a longer interleaved input (frames x channels), in
/// place. `state` carries from block to block: start with a default state and `first` true
/// for the input's first block, and consecutive blocks come out exactly as the whole input in
/// one piece would. Settings are checked as by `compress`; a ratio of 1 leaves the block as it is.
void compress_block(double* x, std::size_t frames, std::size_t channels, double sample_rate,
                    const CompressorSettings& settings, CompressorState& state, bool first);

/// The per-sample loop over a whole input in one piece (reference for the chunked route).
template <typename T>
Frames<T> compress_loop(const Frames<T>& audio, double sample_rate, const CompressorSettings& settings);

}  // namespace detail

}  // namespace velmora::processors
