#include "velmora/processors/stateful_limiter.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/processors/limiter_settings.hpp"
#include "velmora/processors/peak_detector.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace velmora::processors {

StatefulTruePeakLimiter::StatefulTruePeakLimiter(double ceiling, double sample_rate, double release_ms, long oversample,
                                                 bool accurate_detection) {
    if (!(ceiling > 0.0 && ceiling <= 1.0)) throw ValueError("ceiling must be in (0, 1]");
    detail::check_rate(sample_rate);
    if (oversample < 1) throw ValueError("oversample must be positive");
    target_ceiling_ = 0.99 * ceiling;
    factor_ = static_cast<std::size_t>(oversample);
    lookahead_ = std::max<std::size_t>(1, detail::frames_of(0.003, sample_rate, "sample_rate"));
    history_max_ = std::max<std::size_t>(accurate_detection ? detail::kFineContext : 8, 4 * factor_);
    // Fine readings where they can change a gain, as in the whole-buffer passes.
    if (accurate_detection) fine_above_ = target_ceiling_ * std::pow(10.0, -detail::kGateDb / 20.0);
    const std::size_t release =
        std::max<std::size_t>(1, detail::frames_of(release_ms * 0.001, sample_rate, "release_ms"));
    release_coeff_ = std::exp(-1.0 / static_cast<double>(release));
}

void StatefulTruePeakLimiter::take(const AudioBuffer& block) {
    if (flushed_) throw ValueError("cannot process after limiter flush");
    if (!started_) {
        started_ = true;
        channels_ = block.channels();
    } else if (block.channels() != channels_) {
        throw ValueError("limiter block channel count changed");
    }
    held_.insert(held_.end(), block.samples().begin(), block.samples().end());
}

AudioBuffer StatefulTruePeakLimiter::process(const AudioBuffer& block) {
    AudioBuffer out;
    process(block, out);
    return out;
}

void StatefulTruePeakLimiter::process(const AudioBuffer& block, AudioBuffer& out) {
    take(block);
    render(false, 1.0, gain_, out);
}

AudioBuffer StatefulTruePeakLimiter::flush() {
    if (flushed_) return AudioBuffer(0, channels_);
    flushed_ = true;
    if (!started_) return AudioBuffer(0, 0);
    AudioBuffer out;
    render(true, 1.0, gain_, out);
    return out;
}

void StatefulTruePeakLimiter::process_scaled(const AudioBuffer& block, const std::vector<double>& scales,
                                             std::size_t piece_frames, const ScaledSink& sink) {
    take(block);
    render_scaled(false, scales, piece_frames, sink);
}

void StatefulTruePeakLimiter::flush_scaled(const std::vector<double>& scales, std::size_t piece_frames,
                                           const ScaledSink& sink) {
    const bool held = !flushed_ && started_;
    flushed_ = true;
    if (held) render_scaled(true, scales, piece_frames, sink);
}

void StatefulTruePeakLimiter::render_scaled(bool final, const std::vector<double>& scales, std::size_t piece_frames,
                                            const ScaledSink& sink) {
    assert(piece_frames > 0);
    if (scaled_gains_.empty()) scaled_gains_.assign(scales.size(), 1.0);
    assert(scaled_gains_.size() == scales.size());
    pieces_out_.resize(scales.size());
    double loudest = 0.0;
    for (double k : scales) loudest = std::max(loudest, std::abs(k));
    const std::size_t count = detect(final, loudest);
    // The gain is carried frame to frame, so a piece's frames are those of the whole block.
    parallel_for(scales.size(), [&](std::size_t k) {
        for (std::size_t first = 0; first < count; first += piece_frames) {
            apply(first, std::min(piece_frames, count - first), scales[k], scaled_gains_[k], pieces_out_[k]);
            sink(k, pieces_out_[k]);
        }
    });
    advance(count);
}

void StatefulTruePeakLimiter::render(bool final, double scale, double& gain, AudioBuffer& out) {
    const std::size_t count = detect(final, scale);
    apply(0, count, scale, gain, out);
    advance(count);
}

std::size_t StatefulTruePeakLimiter::detect(bool final, double loudest) {
    const std::size_t m = channels_ == 0 ? 0 : held_.size() / channels_;
    const std::size_t count = final ? m : (m > lookahead_ ? m - lookahead_ : 0);
    if (count == 0) return 0;
    // Peaks taken at a scale of `loudest` must read finely wherever they may reach the aim.
    detect_fine_above_ = fine_above_;
    if (fine_above_) detect_fine_above_ = loudest > 0.0 ? *fine_above_ / loudest : 0.0;
    // History then held frames, interpolated together; the history is context only.
    const std::size_t h = history_.size() / channels_;
    run_.assign(history_.begin(), history_.end());
    run_.insert(run_.end(), held_.begin(), held_.end());
    // In pieces on the worker pool. A frame's interpolated points read a few frames on each
    // side and its lookahead peak the next L frames, so a piece read with a margin of real
    // frames on each side gives exactly the values of the whole run. Each piece keeps its own
    // scratch from block to block, so the steady state allocates nothing.
    const std::size_t total = h + m;
    const std::size_t pieces = (total + kDetectPiece - 1) / kDetectPiece;
    while (pieces_.size() < pieces) pieces_.emplace_back(lookahead_ + 2);
    raw_peaks_.resize(total);
    peaks_.resize(total);
    detect_total_ = total;
    // The tasks capture one pointer, so handing them over allocates nothing either.
    parallel_for(pieces, [self = this](std::size_t p) { self->piece_raw_peaks(p); });
    parallel_for(pieces, [self = this](std::size_t p) { self->piece_lookahead_peaks(p); });
    return count;
}

void StatefulTruePeakLimiter::piece_raw_peaks(std::size_t p) {
    // More than the interpolator's reach (the accurate detection's filter and gate reach 48).
    constexpr std::size_t kMargin = 64;
    static_assert(kMargin >= detail::kGatedReach, "a piece's margin must cover what its frames' peaks read");
    const std::size_t total = detect_total_;
    const std::size_t a = p * kDetectPiece, b = std::min(total, a + kDetectPiece);
    const std::size_t lo = a > kMargin ? a - kMargin : 0, hi = std::min(total, b + kMargin);
    Piece& piece = pieces_[p];
    detail::oversampled_frame_peaks(run_.data() + lo * channels_, hi - lo, channels_, factor_, piece.values,
                                    piece.interpolation, detect_fine_above_);
    std::copy(piece.values.begin() + static_cast<long>(a - lo), piece.values.begin() + static_cast<long>(b - lo),
              raw_peaks_.begin() + static_cast<long>(a));
}

void StatefulTruePeakLimiter::piece_lookahead_peaks(std::size_t p) {
    // Frame i's peak: its own interpolated points and those of the next L frames.
    const std::size_t total = detect_total_;
    const std::size_t a = p * kDetectPiece, b = std::min(total, a + kDetectPiece);
    const std::size_t end = std::min(total, b + lookahead_);
    Piece& piece = pieces_[p];
    piece.values.resize(end - a);
    dsp::forward_maximum(raw_peaks_.data() + a, end - a, lookahead_ + 1, piece.values.data(), piece.queue);
    std::copy(piece.values.begin(), piece.values.begin() + static_cast<long>(b - a),
              peaks_.begin() + static_cast<long>(a));
}

void StatefulTruePeakLimiter::apply(std::size_t first, std::size_t count, double scale, double& gain,
                                    AudioBuffer& out) const {
    out.reshape(count, channels_);
    const std::size_t h = history_.size() / channels_ + first;
    const double* held = held_.data() + first * channels_;
    double g = gain;
    for (std::size_t i = 0; i < count; ++i) {
        // x 1.0 is exact, so the plain limiter (scale 1) keeps its own values.
        const double peak = peaks_[h + i] * scale;
        const double target = peak > target_ceiling_ ? target_ceiling_ / peak : 1.0;
        if (target < g)
            g = target;
        else
            g = release_coeff_ * g + (1.0 - release_coeff_) * target;
        for (ChannelCount c = 0; c < channels_; ++c) {
            const double y = held[i * channels_ + c] * scale * g;
            out(i, c) = std::clamp(y, -target_ceiling_, target_ceiling_);
        }
    }
    gain = g;
}

void StatefulTruePeakLimiter::advance(std::size_t count) {
    if (count == 0) return;
    // The frames right before the first frame that stays held become the new history.
    const std::size_t h = history_.size() / channels_;
    const std::size_t keep = std::min(history_max_, h + count);
    history_.assign(run_.begin() + static_cast<long>((h + count - keep) * channels_),
                    run_.begin() + static_cast<long>((h + count) * channels_));
    held_.erase(held_.begin(), held_.begin() + static_cast<long>(count * channels_));
}

}  // namespace velmora::processors
