#pragma once
// The streaming true-peak limiter: the last stage of the streaming route, block by block with a
// 3 ms lookahead, an instant attack and a hard clip at 99 % of the ceiling.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/dsp/sliding.hpp"
#include "velmora/processors/true_peak_detection.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace velmora::processors {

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

    /// Takes scaled limiter k's output frames, in order, piece by piece; called on the worker
    /// that runs limiter k, never for one k on two workers at once. The piece is valid only
    /// during the call.
    using ScaledSink = std::function<void(std::size_t k, const AudioBuffer& piece)>;
    /// The same stream through one limiter per entry of `scales`, each fed the stream times its
    /// scale: sink gets, for each k, the frames a limiter of its own would return for the block
    /// scaled by scales[k] (up to the rounding of that product), in pieces of at most
    /// `piece_frames` frames (at least 1), so that no scale keeps a block's worth of output.
    /// The detection, which scales with the input, runs once; the limiters run on the worker
    /// pool. Every call must pass the same number of scales, in the same order. Not to be mixed
    /// with `process` on one limiter.
    void process_scaled(const AudioBuffer& block, const std::vector<double>& scales, std::size_t piece_frames,
                        const ScaledSink& sink);
    /// The held frames of every scaled limiter, as `flush` releases them.
    void flush_scaled(const std::vector<double>& scales, std::size_t piece_frames, const ScaledSink& sink);

    std::size_t lookahead_frames() const noexcept { return lookahead_; }

private:
    void take(const AudioBuffer& block);
    void render(bool final, double scale, double& gain, AudioBuffer& out);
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

}  // namespace velmora::processors
