#pragma once
// The limiter's peak-bound cache: what one whole-buffer pass learned of its buffer's peaks,
// block by block, so that the next pass (or the next limiting of that buffer) reads only the
// blocks that can reach its ceiling. The limiter's own.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/fresh_memory.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/resample.hpp"
#include "velmora/processors/limiter.hpp"
#include "velmora/processors/peak_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::processors {

namespace detail {

// Upper bounds of the oversampled peaks of blocks of frames, carried from pass to pass so
// that a pass interpolates only the blocks that may hold a peak above the ceiling. Only
// peaks above the ceiling shape the gain: any value at or below it gives a raw gain of 1 and
// cannot be the maximum of a window that rises above it. So a block whose bound is at or
// below the ceiling may stand in with its bound for its peaks, and the pass comes out
// exactly as if every peak had been interpolated.
//
// Bounds: before the first pass, the interpolator's gain times the largest |sample| within
// a block of the block. After a pass applied gains g to the frames, a frame's new
// interpolated value is g_k times its old one plus the interpolation of (g - g_k) x over its
// neighbours, so the new bound is the block's largest |g| times its old bound plus the
// interpolator's gain times the spread of g and the largest |sample| near the block.
// A relative margin covers rounding (a float sample rounds by 6e-8 of itself). The bounds
// are of the interpolated points themselves; the detector's refined peaks are at most its cap
// times them.
class PeakBounds {
public:
    PeakBounds(std::size_t frames, const Detector& detector)
        : frames_(frames),
          detector_(detector),
          gain_(std::max({dsp::interpolation_gain(detector.factor),
                          detector.fir ? dsp::interpolation_gain(detector.factor, detector.fir) : 0.0,
                          detector.brief ? dsp::interpolation_gain(detector.factor, detector.brief) : 0.0})),
          blocks_((frames + kBlock - 1) / kBlock),
          bound_(blocks_, kUnknown),
          level_(blocks_),
          g_low_(blocks_, kNone),
          g_high_(blocks_, -kNone) {}

    // The largest |sample| of every block of the pass's input; the first call also makes the
    // first bounds from them.
    template <typename T>
    void begin_pass(const T* x, ChannelCount channels) {
        read_standard_.reset();
        unread_.clear();
        // Each block's level is its own: stretches of blocks run side by side on the pool.
        constexpr std::size_t kBlocksPerTask = 4096;
        parallel_for((blocks_ + kBlocksPerTask - 1) / kBlocksPerTask, [&](std::size_t t) {
            const std::size_t last = std::min(blocks_, (t + 1) * kBlocksPerTask);
            for (std::size_t b = t * kBlocksPerTask; b < last; ++b) {
                const T* p = x + b * kBlock * channels;
                const T* e = x + std::min(frames_, (b + 1) * kBlock) * channels;
                double m = 0.0;
                for (; p < e; ++p) m = std::max(m, static_cast<double>(std::abs(*p)));
                level_[b] = m;
            }
        });
        if (started_) {
            // Bounds carried over a gain on every sample: the same bounds times the gain, with a
            // margin for the rounding of the products as after a pass.
            if (scale_ != 1.0)
                for (std::size_t b = 0; b < blocks_; ++b)
                    bound_[b] = std::abs(scale_) * bound_[b] + gain_ * near_level(b) * kMargin;
            scale_ = 1.0;
            return;
        }
        started_ = true;
        for (std::size_t b = 0; b < blocks_; ++b) bound_[b] = gain_ * near_level(b) * (1.0 + kMargin);
    }

    // The largest point of the standard interpolation of `x` (measure_true_peak's reading), when
    // this pass read it whole and left it as it was; none when the pass did not read it whole.
    template <typename T>
    std::optional<double> true_peak(const T* x, ChannelCount channels) const {
        if (!read_standard_) return std::nullopt;
        std::vector<double> largest(unread_.size(), 0.0);
        parallel_for(unread_.size(), [&](std::size_t i) {
            thread_local Scratch scratch;
            thread_local std::vector<double> points;  // the run's per-frame peaks, unused
            points.resize(unread_[i].second - unread_[i].first);
            exact_peaks(x, frames_, channels, standard_detector(detector_.factor), unread_[i].first, unread_[i].second,
                        scratch, points.data(), nullptr, &largest[i]);
        });
        double peak = *read_standard_;
        for (double m : largest) peak = std::max(peak, m);
        return peak;
    }

    // Whether these bounds are of `frames` frames read by `detector`.
    bool fit(std::size_t frames, const Detector& d) const {
        const Detector& m = detector_;
        return frames == frames_ && d.factor == m.factor && d.fir == m.fir && d.brief == m.brief && d.cap == m.cap &&
               d.context == m.context && d.gate == m.gate;
    }
    // Every sample has been multiplied by `gain` since the last pass; the next pass's
    // begin_pass carries the bounds over.
    void scale(double gain) { scale_ *= gain; }
    // Whether no block can read above `ceiling` (after begin_pass: bounds of the current samples).
    bool all_below(double ceiling) const {
        for (double b : bound_)
            if (!(b * detector_.cap <= ceiling)) return false;
        return true;
    }

    // peaks of frames [a, b) (peaks resized to b - a) of the region [a, b) interpolated on
    // its own (zeros beyond its ends): the exact oversampled peak in every block whose bound
    // is above the ceiling (or not a number), the block's bound elsewhere. The bounds hold for
    // the whole signal, so blocks that the region's own ends reach into are always computed,
    // and only blocks clear of them give their exact peaks back as bounds.
    template <typename T>
    void peaks_of(const T* x, ChannelCount channels, std::size_t a, std::size_t b, double ceiling,
                  std::vector<double>& peaks) {
        // Track-long: fresh storage is first written by the pool, not by this thread alone.
        resize_on_pool(peaks, b - a);
        runs_.clear();
        const std::size_t context = detector_.context;
        const std::size_t clear_from = a == 0 ? 0 : a + context;
        const std::size_t clear_to = b == frames_ ? b : (b > context ? b - context : 0);
        auto clear = [&](std::size_t s, std::size_t e) { return s >= clear_from && e <= clear_to; };
        for (std::size_t blk = a / kBlock; blk * kBlock < b; ++blk) {
            const std::size_t s = std::max(a, blk * kBlock);
            const std::size_t e = std::min(b, (blk + 1) * kBlock);
            const double refined_bound = bound_[blk] * detector_.cap;
            if (refined_bound <= ceiling && clear(s, e)) {
                std::fill(peaks.begin() + static_cast<long>(s - a), peaks.begin() + static_cast<long>(e - a),
                          refined_bound);
            } else if (!runs_.empty() && runs_.back().second == s - a && e - a - runs_.back().first <= kStretch) {
                runs_.back().second = e - a;
            } else {
                runs_.emplace_back(s - a, e - a);
            }
        }
        // The standard detector's peaks are its points themselves: no second copy of them.
        const bool refined = detector_.fir != nullptr;
        if (refined) resize_on_pool(raw_, b - a);
        // Read whole, a double buffer's largest standard point is the true peak that
        // measure_true_peak reads of it, once the blocks left unread whose bounds could hold a
        // larger point are read too (true_peak does, when the pass turns out to change nothing).
        const bool whole = a == 0 && b == frames_ && std::is_same_v<T, double>;
        double standard = 0.0;
        exact_peaks_of_runs(x + a * channels, b - a, channels, detector_, runs_, 0, peaks.data(),
                            refined ? raw_.data() : nullptr, whole ? &standard : nullptr);
        if (whole) {
            read_standard_ = standard;
            for (std::size_t blk = 0; blk * kBlock < b; ++blk) {
                const std::size_t s = blk * kBlock, e = std::min(b, s + kBlock);
                if (!(bound_[blk] * detector_.cap <= ceiling) || !(bound_[blk] > standard)) continue;
                if (!unread_.empty() && unread_.back().second == s && e - unread_.back().first <= kStretch)
                    unread_.back().second = e;
                else
                    unread_.emplace_back(s, e);
            }
        }
        const double* raw = refined ? raw_.data() : peaks.data();
        for (const auto& r : runs_)
            for (std::size_t blk = (a + r.first) / kBlock; blk * kBlock < a + r.second; ++blk) {
                const std::size_t s = blk * kBlock;
                const std::size_t e = std::min(frames_, s + kBlock);
                if (s < a + r.first || e > a + r.second || !clear(s, e)) continue;
                double m = 0.0;
                for (std::size_t f = s; f < e; ++f) m = std::max(m, raw[f - a]);
                // A frame the gate closed has unknown fine points: its bound stays as it was.
                if (m < kUnknown) bound_[blk] = m;
            }
    }

    // Frames [f, f + count) are multiplied by g[0 .. count) in this pass.
    void record(std::size_t f, const double* g, std::size_t count) {
        for (std::size_t k = 0; k < count;) {
            const std::size_t b = (f + k) / kBlock;
            const std::size_t e = std::min(count, (b + 1) * kBlock - f);
            double low = g_low_[b], high = g_high_[b];
            for (; k < e; ++k) low = std::min(low, g[k]), high = std::max(high, g[k]);
            g_low_[b] = low;
            g_high_[b] = high;
        }
    }
    // Frames [a, b) are left as they are in this pass.
    void record_unity(std::size_t a, std::size_t b) {
        for (std::size_t blk = a / kBlock; blk * kBlock < b; ++blk) {
            g_low_[blk] = std::min(g_low_[blk], 1.0);
            g_high_[blk] = std::max(g_high_[blk], 1.0);
        }
    }

    // Every frame has had its gain: the bounds of the changed audio.
    void end_pass() {
        for (std::size_t b = 0; b < blocks_; ++b) {
            double low = g_low_[b], high = g_high_[b];
            if (b > 0) low = std::min(low, g_low_[b - 1]), high = std::max(high, g_high_[b - 1]);
            if (b + 1 < blocks_) low = std::min(low, g_low_[b + 1]), high = std::max(high, g_high_[b + 1]);
            // The largest |g| of the block: gains lie in (0, 1] for a positive ceiling, but a
            // nonsensical ceiling must not make a bound fall below what it bounds.
            const double scale = std::max(std::abs(g_low_[b]), std::abs(g_high_[b]));
            bound_[b] = scale * bound_[b] + gain_ * near_level(b) * ((high - low) + kMargin);
        }
        std::fill(g_low_.begin(), g_low_.end(), kNone);
        std::fill(g_high_.begin(), g_high_.end(), -kNone);
    }

private:
    // A block's bound reads the samples of the blocks on each side (near_level), so a block
    // must span what a detected point reads.
    static constexpr std::size_t kBlock = 64;
    static_assert(kBlock >= kDetectorReach, "a block's neighbours must cover the detectors' reach");
    static constexpr double kMargin = 1e-6;
    static constexpr double kUnknown = std::numeric_limits<double>::infinity();
    static constexpr double kNone = std::numeric_limits<double>::infinity();  // no gain recorded

    // The largest |sample| within a block of block b: more than the interpolator's reach.
    double near_level(std::size_t b) const {
        double m = level_[b];
        if (b > 0) m = std::max(m, level_[b - 1]);
        if (b + 1 < blocks_) m = std::max(m, level_[b + 1]);
        return m;
    }

    std::size_t frames_;
    Detector detector_;
    double gain_;
    std::size_t blocks_;
    std::vector<double> bound_, level_, g_low_, g_high_, raw_;
    std::vector<std::pair<std::size_t, std::size_t>> runs_;
    bool started_ = false;
    double scale_ = 1.0;  // the gain on every sample since the bounds were made
    // Of the last pass when it read the buffer whole: its largest standard point, and the runs
    // of blocks it left unread whose bounds lie above that point.
    std::optional<double> read_standard_;
    std::vector<std::pair<std::size_t, std::size_t>> unread_;
};

}  // namespace detail

struct LimiterPeakBounds::State {
    std::optional<detail::PeakBounds> bounds;
};

}  // namespace velmora::processors
