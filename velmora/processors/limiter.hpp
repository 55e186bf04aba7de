#pragma once
// True-peak limiting: the last safety stage of both mastering routes.
//
// Peaks are detected in the signal interpolated by `oversample` (the engine's polyphase
// interpolator, zeros beyond the ends of what it is given) and answered by a smooth gain at
// the base rate. Ceilings are linear amplitudes (10^(dBTP/20)).
//
//  - `limit_true_peak` limits a whole buffer: lookahead gain curve, smoothed attack and
//    release, up to `max_passes` passes, long buffers in overlapping regions so that the
//    oversampled copy never holds more than one region.
//  - `StatefulTruePeakLimiter` limits a stream block by block with a 3 ms lookahead, an
//    instant attack and a hard clip at 99 % of the ceiling.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/dsp/sliding.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::processors {

inline constexpr double DEFAULT_CHUNK_SECONDS = 300.0;
inline constexpr double DEFAULT_OVERLAP_SECONDS = 1.0;

struct TruePeakLimitOptions {
    double release_ms = 50.0;                          ///< release time constant, ms
    long oversample = 4;                               ///< interpolation factor, >= 1
    int max_passes = 4;                                ///< passes at most; 0 or less: none
    double chunk_seconds = DEFAULT_CHUNK_SECONDS;      ///< region core length, s
    double overlap_seconds = DEFAULT_OVERLAP_SECONDS;  ///< context on each side of a region, s
    /// Detect as other true-peak meters read: besides the standard interpolation, a long
    /// filter whose pass band reaches 0.47 of the rate (refined between its points) and a
    /// short one of the kind loudness meters use, aiming 0.07 dB under the ceiling. What a
    /// master is written from, so that the ceiling holds on the meters it is judged by;
    /// off, the detection is the standard 4x interpolation alone, aimed at the ceiling.
    bool accurate_detection = false;
};

/// What a whole-buffer limiting learned of the buffer it returned: bounds, block by block, of
/// its interpolated peaks. Handed to the next limit_true_peak on that buffer with the same
/// detection, it spares that call the blocks which cannot reach its ceiling; the result is the
/// one a call without it gives. Between the two calls the buffer may change only by one gain
/// on every sample, told with `scaled`; bounds of another length or detection are not used.
class LimiterPeakBounds {
public:
    LimiterPeakBounds();
    ~LimiterPeakBounds();
    LimiterPeakBounds(LimiterPeakBounds&&) noexcept;
    LimiterPeakBounds& operator=(LimiterPeakBounds&&) noexcept;
    /// Every sample of the buffer has been multiplied by `gain` since the limiter returned it.
    void scaled(double gain);

    struct State;  // the limiter's own
    State& state() noexcept { return *state_; }

private:
    std::unique_ptr<State> state_;
};

template <typename T>
struct TruePeakLimitResult {
    Frames<T> audio;            ///< the limited audio, the input's shape
    double reduction_db = 0.0;  ///< sum over the passes of each pass's largest reduction, dB
    /// measure_true_peak's reading of `audio` (linear), when the limiter read it along the way: a
    /// double buffer held in one piece, whose last pass changed nothing. None otherwise.
    std::optional<double> true_peak;
};

// Kept apart from StatefulTruePeakLimiter on purpose: it sees the whole track, so it smooths and repeats passes.
/// Limits `audio` (frames x channels) so that its oversampled peaks stay at or below
/// `ceiling` (linear). Passes repeat until one makes no reduction (0.0 exactly) or
/// `max_passes` have run; the reduction is the sum of the passes' largest reductions, so a
/// result whose last pass still reduced may lie slightly above the ceiling. Audio already at
/// or below the ceiling comes back bit-exact with 0.0. Buffers longer than chunk + overlap
/// are limited region by region. A buffer no longer than the lookahead (3 ms) gets one
/// constant gain that brings its peak to the ceiling.
/// Throws ValueError for a sample rate that is not finite and positive, an oversample below
/// 1, a chunk shorter than one frame, or an overlap below the lookahead window
/// ("overlap_seconds=... is below the limiter's lookahead window (...s); boundary peaks
/// would leak").
template <typename T>
TruePeakLimitResult<T> limit_true_peak(const Frames<T>& audio, double ceiling, double sample_rate = 44100.0,
                                       const TruePeakLimitOptions& options = {});
/// The same, working in the buffer handed over instead of a copy of it (a long track is
/// hundreds of megabytes; a chain that owns its buffer saves that copy).
/// `known`, when given: the bounds an earlier call left of this buffer (used when they fit),
/// and afterwards this call's bounds of the buffer it returns.
template <typename T>
TruePeakLimitResult<T> limit_true_peak(Frames<T>&& audio, double ceiling, double sample_rate = 44100.0,
                                       const TruePeakLimitOptions& options = {}, LimiterPeakBounds* known = nullptr);

namespace detail {

/// What oversampled_frame_peaks keeps between calls when handed one (its interpolators and
/// buffers), so that a block loop allocates nothing once the blocks stop growing.
class FramePeaksScratch {
public:
    FramePeaksScratch();
    ~FramePeaksScratch();
    /// A copy starts with empty scratch of its own: the contents mean nothing between calls.
    FramePeaksScratch(const FramePeaksScratch&);
    FramePeaksScratch& operator=(const FramePeaksScratch&);
    FramePeaksScratch(FramePeaksScratch&&) noexcept;
    FramePeaksScratch& operator=(FramePeaksScratch&&) noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
    template <typename T>
    friend void oversampled_frame_peaks(const T*, FrameCount, ChannelCount, std::size_t, std::vector<double>&,
                                        FramePeaksScratch&, std::optional<double>);
};

}  // namespace detail

// Kept apart from limit_true_peak on purpose: one pass in 3 ms of lookahead, so instant attack and a hard clip.
/// Streaming form: 3 ms lookahead, instant attack, release toward 1, aimed at 0.99 x ceiling
/// and clipped there. Holds only the lookahead frames and a short interpolation history
/// between blocks. Over a whole stream (every `process` and one `flush`) it outputs exactly
/// as many frames as it was given, in order, lookahead_frames() behind the input.
/// With `accurate_detection` it detects as the whole-buffer form's accurate detection does (a
/// master is written from it) and keeps 64 frames of history instead of 16.
class StatefulTruePeakLimiter {
public:
    /// Throws ValueError "ceiling must be in (0, 1]", "sample_rate must be positive",
    /// "oversample must be positive".
    StatefulTruePeakLimiter(double ceiling, double sample_rate, double release_ms = 50.0, long oversample = 4,
                            bool accurate_detection = false);

    /// Takes a block (frames x channels; the first block fixes the channel count) and returns
    /// the frames that can be output now, possibly none. Throws ValueError "cannot process
    /// after limiter flush" and "limiter block channel count changed".
    AudioBuffer process(const AudioBuffer& block);
    /// The same into `out`, whose storage is reused (a block loop allocates nothing).
    void process(const AudioBuffer& block, AudioBuffer& out);

    /// Releases every held frame (0 x 0 when no block ever came); later calls return an
    /// empty block.
    AudioBuffer flush();

    /// The same stream through one limiter per entry of `scales`, each fed the stream times its
    /// scale: outs[k] gets what a limiter of its own would return for the block scaled by
    /// scales[k] (up to the rounding of that product). The detection, which scales with the
    /// input, runs once; the limiters run on the worker pool. Every call must pass the same
    /// number of scales, in the same order; `outs` keeps its storage from call to call. Not to
    /// be mixed with `process` on one limiter.
    void process_scaled(const AudioBuffer& block, const std::vector<double>& scales, std::vector<AudioBuffer>& outs);
    /// The held frames of every scaled limiter, as `flush` releases them.
    void flush_scaled(const std::vector<double>& scales, std::vector<AudioBuffer>& outs);

    /// Takes scaled limiter k's output frames, in order, piece by piece; called on the worker
    /// that runs limiter k, never for one k on two workers at once. The piece is valid only
    /// during the call.
    using ScaledSink = std::function<void(std::size_t k, const AudioBuffer& piece)>;
    /// The same as `process_scaled` and `flush_scaled`, the same frames, handed to `sink` in
    /// pieces of at most `piece_frames` frames (at least 1) instead of whole blocks, so that no
    /// scale keeps a block's worth of output.
    void process_scaled(const AudioBuffer& block, const std::vector<double>& scales, std::size_t piece_frames,
                        const ScaledSink& sink);
    void flush_scaled(const std::vector<double>& scales, std::size_t piece_frames, const ScaledSink& sink);

    std::size_t lookahead_frames() const noexcept { return lookahead_; }

private:
    void take(const AudioBuffer& block);
    void render(bool final, double scale, double& gain, AudioBuffer& out);
    void render_scaled(bool final, const std::vector<double>& scales, std::vector<AudioBuffer>& outs);
    void render_scaled(bool final, const std::vector<double>& scales, std::size_t piece_frames, const ScaledSink& sink);
    // Lookahead peaks of the frames that may leave now (into peaks_); how many may. `loudest`:
    // the largest scale the peaks will be taken at (the accurate detection's gate follows it).
    std::size_t detect(bool final, double loudest);
    // `count` held frames from `first` on times `scale` through the gain carried in `gain`.
    void apply(std::size_t first, std::size_t count, double scale, double& gain, AudioBuffer& out) const;
    // Drops the first `count` held frames, keeping the history before the rest.
    void advance(std::size_t count);
    // One piece of the detection: the interpolated peaks of its frames into raw_peaks_, then
    // (once every piece has them) their lookahead peaks into peaks_.
    void piece_raw_peaks(std::size_t p);
    void piece_lookahead_peaks(std::size_t p);

    static constexpr std::size_t kDetectPiece = 16384;  // frames per piece of the detection
    // A piece's scratch, kept from block to block.
    struct Piece {
        explicit Piece(std::size_t queue_capacity) : queue(queue_capacity) {}
        std::vector<double> values;
        detail::FramePeaksScratch interpolation;
        dsp::RunningMaximum<double> queue;
    };

    double target_ceiling_;                    // 0.99 x ceiling, linear
    std::size_t factor_;                       // oversampling factor
    std::size_t lookahead_;                    // L, frames
    std::size_t history_max_;                  // interpolation context kept, frames
    std::optional<double> fine_above_;         // the accurate detection's gate; none: the standard detection
    std::optional<double> detect_fine_above_;  // its gate in the current detection
    double release_coeff_;
    double gain_ = 1.0;
    bool flushed_ = false;
    bool started_ = false;
    ChannelCount channels_ = 0;
    std::vector<double> held_;             // interleaved frames not output yet
    std::vector<double> history_;          // interleaved frames right before the first held frame
    std::vector<double> run_;              // history and held frames together, for the detection
    std::vector<double> raw_peaks_;        // interpolated peak per frame of run_
    std::vector<double> peaks_;            // lookahead peak per frame of run_
    std::vector<Piece> pieces_;            // one per piece of the detection
    std::size_t detect_total_ = 0;         // frames of run_ in the current detection
    std::vector<double> scaled_gains_;     // the gain of each scaled limiter
    std::vector<AudioBuffer> pieces_out_;  // each scaled limiter's piece for a sink
};

namespace detail {

/// Per frame k of x (interleaved, `channels` wide), the largest absolute value across the
/// channels of the interpolated samples k*factor ... k*factor + factor - 1, x being
/// interpolated by `factor` with zeros beyond both of its ends. Bounded memory: works in
/// short overlapping stretches.
template <typename T>
std::vector<double> oversampled_frame_peaks(const T* x, FrameCount frames, ChannelCount channels, std::size_t factor);
/// The same into `peaks` (resized to `frames`), reusing its storage between calls.
template <typename T>
void oversampled_frame_peaks(const T* x, FrameCount frames, ChannelCount channels, std::size_t factor,
                             std::vector<double>& peaks);
/// The same on the calling thread alone, with `scratch` kept by the caller: the same values,
/// and no allocation once `peaks` and the scratch have served a call of this length.
/// `fine_above`, when given: the accurate detection (see TruePeakLimitOptions), its fine
/// readings taken near standard readings above this level (linear); it reads kFineContext
/// frames on each side of a frame, where the standard detection reads 16.
template <typename T>
void oversampled_frame_peaks(const T* x, FrameCount frames, ChannelCount channels, std::size_t factor,
                             std::vector<double>& peaks, FramePeaksScratch& scratch, std::optional<double> fine_above);
/// Frames of context the accurate detection reads on each side of a frame.
inline constexpr std::size_t kFineContext = 64;

}  // namespace detail

}  // namespace velmora::processors
