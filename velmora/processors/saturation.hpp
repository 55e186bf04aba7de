#pragma once
// Non-linear colour stages: the anti-aliased waveshaper, the parallel mid-range blend and
// the density push (parallel compression into an oversampled cubic soft clipper).
//
// `saturate` shapes with one of five curves using first-order antiderivative anti-aliasing
// (the difference of the curve's antiderivative over the step, or the curve itself for
// steps under 1e-7), matches the result's RMS to the input's, and removes the offset of
// the asymmetric curves with a 5 Hz DC blocker when the rate is known.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/processors/compressor.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::processors {

/// Curve ids by type name: "tape" 0, "tube" 1, "transistor" 2, "clean" 3, "console" 4.
int saturation_curve_id(const std::string& sat_type);

/// Saturated copy of `audio` in double precision. The signal is multiplied by 1 + drive
/// before the curve; a drive of 0 or less returns the input unchanged (as doubles).
/// "console" needs the rate for its 200 Hz pre/de-emphasis shelves. Throws ValueError for
/// an unknown type and "console saturation requires sr (for pre/de-emphasis)".
template <typename T>
AudioBuffer saturate(const Frames<T>& audio, double drive, const std::string& sat_type = "tape",
                     std::optional<double> sr = std::nullopt);
/// The same, working in the buffer handed over instead of a copy of it.
AudioBuffer saturate(AudioBuffer&& audio, double drive, const std::string& sat_type = "tape",
                     std::optional<double> sr = std::nullopt);

/// input + mix x the 200 Hz - 2 kHz band (fourth-order Butterworth band-pass, causal)
/// saturated by `saturate`.
template <typename T>
AudioBuffer parallel_mid_saturate(const Frames<T>& audio, double sample_rate, double drive, double mix = 0.3,
                                  const std::string& sat_type = "tube");
/// The same in place, holding one copy of the track (the band) beside it.
void parallel_mid_saturate_inplace(AudioBuffer& audio, double sample_rate, double drive, double mix = 0.3,
                                   const std::string& sat_type = "tube");

/// Progress callback: one fraction in [0, 1].
using ProgressFraction = std::function<void(double)>;

/// Parallel compression (each channel by itself, wet amount `density`; 0 or less skips it)
/// followed, when drive_db > 0, by a cubic soft clipper oversampled `oversample` times in
/// 10 s chunks and its small-signal make-up, then a peak ceiling at 10^(ceiling_db/20)
/// (scale down to it, then clip). Returns the input's sample type. Progress: 0.0, a
/// fraction after each chunk (at most 0.95), 1.0. Throws ValueError "sample_rate must be
/// positive" and "oversample must be positive".
template <typename T>
Frames<T> apply_density_push(const Frames<T>& audio, double sample_rate, double density = 0.15, double drive_db = 1.5,
                             double ceiling_db = -0.3, long oversample = 4, const ProgressFraction& on_progress = {});
/// The density push's wet branch for one channel of an interleaved track, a chunk at a time:
/// the channel compressed by itself (its state carried from chunk to chunk), `wet` of it added
/// to the dry signal. Fed consecutive chunks from the track's start, it gives the samples of
/// the push's wet branch over the whole track, for callers that run it as a stage of a
/// production line; `wet` > 0.
class DensityWetChannel {
public:
    DensityWetChannel(double sample_rate, double wet, ChannelCount channel, ChannelCount channels);
    /// The next `frames` frames at `data` (`channels` wide), worked in place.
    void process(double* data, FrameCount frames);

private:
    double rate_, wet_;
    ChannelCount channel_, channels_;
    bool first_ = true;
    CompressorSettings settings_;
    detail::CompressorState state_;
    std::vector<double> comp_;
};
/// The density push's clipper and make-up (drive_db > 0) fed consecutive chunks of a track from
/// its start, for callers that run it as a stage of a production line: a chunk is clipped once
/// the next one has come (its first frames are the clipper's context), `finish` clips the last.
/// The same samples as density_push_clip_and_ceiling's clipper and make-up; the peak of what it
/// has given back is kept for the ceiling (density_push_ceiling_after).
class DensityClip {
public:
    DensityClip(double sample_rate, ChannelCount channels, double drive_db, long oversample);
    /// The next `frames` interleaved frames at `data`, which stay in place until the next call
    /// or `finish`; the chunk before them is clipped now. Every chunk but the last holds at
    /// least detail::kClipContextFrames frames (the context a chunk reads past its end).
    void process(double* data, FrameCount frames);
    /// The last chunk, clipped.
    void finish();
    double peak() const { return peak_; }

private:
    void clip_held(const double* after, FrameCount after_frames);

    ChannelCount channels_;
    double drive_, makeup_;
    std::size_t oversample_;
    double* held_ = nullptr;  // the chunk still to clip
    FrameCount held_frames_ = 0;
    std::vector<std::vector<double>> before_;  // per channel: original frames before it
    double peak_ = 0.0;
};
/// The rest of the density push on x in place once `clip` has clipped all of it (`finish`
/// included): the ceiling, with the progress density_push_clip_and_ceiling tells for its
/// clipper and its ceiling, in the same order.
void density_push_ceiling_after(AudioBuffer& x, double sample_rate, const DensityClip& clip, double ceiling_db,
                                const ProgressFraction& on_progress = {});
/// The density push after its wet branch, on x in place: the clipper when drive_db > 0, its
/// make-up and the ceiling, with their progress as apply_density_push tells it after the wet branch.
void density_push_clip_and_ceiling(AudioBuffer& x, double sample_rate, double drive_db, double ceiling_db,
                                   long oversample, const ProgressFraction& on_progress = {});
/// One-dimensional input: treated as one channel, returned one-dimensional.
template <typename T>
std::vector<T> apply_density_push(const std::vector<T>& mono, double sample_rate, double density = 0.15,
                                  double drive_db = 1.5, double ceiling_db = -0.3, long oversample = 4,
                                  const ProgressFraction& on_progress = {});

namespace detail {

/// `saturate` up to and including the level match, before the DC blocker.
template <typename T>
AudioBuffer saturate_level_matched(const Frames<T>& audio, double drive, const std::string& sat_type,
                                   std::optional<double> sr);
/// The same on a buffer the caller gives up, worked in place.
AudioBuffer saturate_level_matched(AudioBuffer&& audio, double drive, const std::string& sat_type,
                                   std::optional<double> sr);

/// The clipper of the density push over `x` in place, before the make-up factor. Every
/// stretch is interpolated with up to `context_frames` of the real neighbouring audio on
/// both sides (then cut off), so with kClipContextFrames the result equals one pass over
/// the whole buffer; `chunk_frames` paces the progress reports (0.0 first, then one
/// fraction per chunk, at most 0.95).
void cubic_clip_chunks(AudioBuffer& x, double drive, std::size_t oversample, std::size_t chunk_frames,
                       std::size_t context_frames, const ProgressFraction& on_progress);

/// Real context each chunk of the clipper gets on both sides, frames: the interpolator and
/// the decimator each reach 10 frames, so 20 give the whole-buffer values exactly.
inline constexpr std::size_t kClipContextFrames = 32;

}  // namespace detail

}  // namespace velmora::processors
