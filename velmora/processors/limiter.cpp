#include "velmora/processors/limiter.hpp"

// The whole-buffer passes: the smoothed gain of a region, one pass over a buffer held whole or
// region by region, and the passes repeated until one changes nothing.

#include "velmora/core/parallel_recursion.hpp"
#include "velmora/processors/limiter_peak_bounds.hpp"
#include "velmora/processors/limiter_settings.hpp"
#include "velmora/processors/peak_detector.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::processors {

namespace {

using detail::PassPlan;
using detail::PeakBounds;

// The smoothed gain of every frame of a region, from its per-frame oversampled peaks,
// handed on in order a block at a time: emit(first frame, gains, count). Each frame's peak is
// widened to the interpolated points from the previous frame up to the next (E), then by L
// frames on each side (W, nearest edges); the raw gain is ceiling / W above the ceiling, else
// 1; it is shifted L frames earlier with 1.0 in the last L frames, so frame i answers frames
// i..i+2L; then smoothed from `start` (or from the first shifted gain when there is none),
// attack when falling, release otherwise. The window maxima are made a block of frames at a
// time, so nothing as long as the region is allocated.
//
// The smoothing is one recursion through every frame, yet what it carries from one block to
// the next is soon forgotten, so it runs block by block side by side (first_order_recursion),
// each block's guess starting at 1.0. With `emit_apart`, the blocks of a group are handed on
// side by side (emit must then be safe for distinct blocks at once: block starts are
// multiples of the recursion's block); otherwise one task hands them on in order. The last L
// frames come last, on the calling thread.
template <typename Emit>
void smoothed_gains(const std::vector<double>& peaks, double ceiling, const PassPlan& p, const double* start,
                    bool emit_apart, Emit&& emit) {
    const long m = static_cast<long>(peaks.size());
    if (m == 0) return;
    const long L = static_cast<long>(p.lookahead);
    auto raw = [ceiling](double w) { return w <= ceiling ? 1.0 : ceiling / w; };
    const double attack = p.attack_coeff, release = p.release_coeff;
    const double attack_rest = 1.0 - attack, release_rest = 1.0 - release;  // as 1 - c would be
    auto next = [=](double prev, double s) {
        const bool falling = s < prev;
        return (falling ? attack : release) * prev + (falling ? attack_rest : release_rest) * s;
    };
    double prev = start ? *start : 0.0;

    if (m <= L) {
        // A region no longer than the lookahead would shift every gain out of it and leave
        // its peaks untouched; its last raw gain answers every frame, so it is held throughout.
        double widest = 0.0;
        for (long j = std::max(0L, m - 1 - L); j < m; ++j)
            widest = std::max(
                widest, j == 0 ? peaks[0]
                               : std::max(peaks[static_cast<std::size_t>(j - 1)], peaks[static_cast<std::size_t>(j)]));
        std::vector<double> g(static_cast<std::size_t>(m), raw(widest));
        if (!start) prev = g[0];
        for (double& v : g) v = prev = next(prev, v);
        emit(std::size_t{0}, g.data(), g.size());
        return;
    }
    // Raw gains of frames [first, last): their window maxima, a block (and its warm-up) at a time.
    const auto inputs = [&](std::size_t first, std::size_t last, double* out) {
        thread_local std::vector<double> widened, fwd, back;
        detail::window_maxima(peaks, L, static_cast<long>(first) + L, static_cast<long>(last) + L, widened, fwd, back);
        for (std::size_t k = 0; k < last - first; ++k) out[k] = raw(widened[k]);
    };
    prev = first_order_recursion<double>(static_cast<std::size_t>(m - L),
                                         start ? std::optional<double>(*start) : std::nullopt, 1.0, RecursionBlocks{},
                                         emit_apart, inputs, next, emit);
    std::vector<double> g(static_cast<std::size_t>(L), 1.0);
    for (double& v : g) v = prev = next(prev, v);
    emit(static_cast<std::size_t>(m - L), g.data(), g.size());
}

// The smallest of g[0 .. count) and 1.0 (a NaN never replaces the running value, as with std::min).
double smallest_of(const double* g, std::size_t count) {
    double m = 1.0;
    for (std::size_t k = 0; k < count; ++k) m = std::min(m, g[k]);
    return m;
}

// Multiplies frames [f, f + count) of `in` (interleaved, `ch` wide) by gains g into `out`
// (which may be `in`).
template <typename T>
void apply_gains(const T* in, T* out, ChannelCount ch, std::size_t f, const double* g, std::size_t count) {
    in += f * ch;
    out += f * ch;
    if (ch == 2) {
        for (std::size_t k = 0; k < count; ++k) {
            out[2 * k] = static_cast<T>(static_cast<double>(in[2 * k]) * g[k]);
            out[2 * k + 1] = static_cast<T>(static_cast<double>(in[2 * k + 1]) * g[k]);
        }
        return;
    }
    for (std::size_t k = 0; k < count; ++k)
        for (ChannelCount c = 0; c < ch; ++c)
            out[k * ch + c] = static_cast<T>(static_cast<double>(in[k * ch + c]) * g[k]);
}

// -20 log10 of the smallest gain, never -0.0 (a pass that changed nothing reports 0.0).
double reduction_of(double smallest_gain) { return 0.0 - 20.0 * std::log10(smallest_gain) + 0.0; }

// One pass over a buffer held whole; changes `a` in place, returns the pass reduction.
template <typename T>
double single_pass(Frames<T>& a, double ceiling, const PassPlan& p, PeakBounds& bounds, std::vector<double>& peaks) {
    // Every block would stand in with its bound: nothing to read, nothing above the ceiling.
    if (bounds.all_below(ceiling)) return 0.0;
    bounds.peaks_of(a.data(), a.channels(), 0, a.frames(), ceiling, peaks);
    if (peaks.empty() || *std::max_element(peaks.begin(), peaks.end()) <= ceiling) return 0.0;
    const ChannelCount ch = a.channels();
    T* data = a.data();
    // Blocks are handed on side by side: each touches only its own frames and bounds; the
    // smallest gain is the same whatever order the blocks' own smallest are taken in.
    double smallest = 1.0;
    std::mutex smallest_lock;
    smoothed_gains(peaks, ceiling, p, nullptr, true, [&](std::size_t f, const double* g, std::size_t count) {
        const double s = smallest_of(g, count);
        bounds.record(f, g, count);
        apply_gains(data, data, ch, f, g, count);
        std::lock_guard lock(smallest_lock);
        smallest = std::min(smallest, s);
    });
    bounds.end_pass();
    return reduction_of(smallest);
}

// One pass region by region: each chunk is judged with `overlap` frames of context on both
// sides; the smoothed gain carries from one chunk to the next. The gains are applied in place:
// the original values of the frames just before a chunk, which its region reads but the chunk
// before has changed, are kept aside (at most `overlap` frames) and stand in while its peaks
// are read, so no copy of the whole buffer is needed.
template <typename T>
double chunked_pass(Frames<T>& a, double ceiling, const PassPlan& p, PeakBounds& bounds, std::vector<double>& peaks) {
    const std::size_t n = a.frames();
    const ChannelCount ch = a.channels();
    T* data = a.data();
    std::vector<T> before;  // original samples of frames [max(0, start - overlap), start)
    double carried = 1.0;
    double smallest = 1.0;
    bool processed = false;
    for (std::size_t start = 0; start < n; start += p.chunk) {
        const std::size_t end = std::min(start + p.chunk, n);
        const std::size_t rs = start > p.overlap ? start - p.overlap : 0;
        const std::size_t re = std::min(n, end + p.overlap);
        assert(before.size() == (start - rs) * ch);
        std::swap_ranges(before.begin(), before.end(), data + rs * ch);  // the originals in place
        bounds.peaks_of(data, ch, rs, re, ceiling, peaks);
        std::swap_ranges(before.begin(), before.end(), data + rs * ch);  // and the changed frames back
        // The originals the next chunk's region reads before it: the end of these and of this
        // chunk's own frames, not changed yet.
        const std::size_t next_rs = end > p.overlap ? end - p.overlap : 0;
        if (next_rs >= start) {
            before.assign(data + next_rs * ch, data + end * ch);
        } else {
            before.erase(before.begin(), before.begin() + static_cast<long>((next_rs - rs) * ch));
            before.insert(before.end(), data + start * ch, data + end * ch);
        }
        if (*std::max_element(peaks.begin(), peaks.end()) <= ceiling && carried >= 0.9999999) {
            bounds.record_unity(start, end);
            continue;
        }
        const double from = carried;
        smoothed_gains(peaks, ceiling, p, processed ? &from : nullptr, false,
                       [&](std::size_t i, const double* g, std::size_t count) {
                           // Only the chunk's own frames take their gains.
                           const std::size_t lo = std::max(start, rs + i);
                           const std::size_t hi = std::min(end, rs + i + count);
                           if (lo >= hi) return;
                           g += lo - (rs + i);
                           carried = g[hi - lo - 1];
                           smallest = std::min(smallest, smallest_of(g, hi - lo));
                           bounds.record(lo, g, hi - lo);
                           apply_gains(data, data, ch, lo, g, hi - lo);
                       });
        processed = true;
    }
    if (!processed) return 0.0;
    bounds.end_pass();
    return smallest > 0.0 ? reduction_of(smallest) : 0.0;
}

}  // namespace

template <typename T>
TruePeakLimitResult<T> limit_true_peak(const Frames<T>& audio, double ceiling, double sample_rate,
                                       const TruePeakLimitOptions& options) {
    detail::plan_for(sample_rate, options);  // refuse bad settings before copying
    return limit_true_peak(Frames<T>(audio), ceiling, sample_rate, options);
}

template <typename T>
TruePeakLimitResult<T> limit_true_peak(Frames<T>&& audio, double ceiling, double sample_rate,
                                       const TruePeakLimitOptions& options, LimiterPeakBounds* known) {
    const PassPlan plan = detail::plan_for(sample_rate, options);
    const bool accurate = options.accurate_detection;
    const double aim = accurate ? ceiling * std::pow(10.0, -detail::kDetectorMarginDb / 20.0) : ceiling;
    TruePeakLimitResult<T> result{std::move(audio), 0.0, std::nullopt};
    const bool whole = result.audio.frames() <= plan.chunk + plan.overlap;
    std::vector<double> peaks;  // one pass's per-frame peaks; the storage serves every pass
    detail::Detector detector =
        accurate ? detail::accurate_detector(plan.factor) : detail::standard_detector(plan.factor);
    if (detector.fir) detector.gate = aim * std::pow(10.0, -detail::kGateDb / 20.0);
    std::optional<PeakBounds> own;
    std::optional<PeakBounds>& kept = known ? known->state().bounds : own;
    if (!kept || !kept->fit(result.audio.frames(), detector)) kept.emplace(result.audio.frames(), detector);
    PeakBounds& bounds = *kept;
    for (int pass = 0; pass < options.max_passes; ++pass) {
        bounds.begin_pass(result.audio.data(), result.audio.channels());
        const double r = whole ? single_pass(result.audio, aim, plan, bounds, peaks)
                               : chunked_pass(result.audio, aim, plan, bounds, peaks);
        result.reduction_db += r;
        if (r == 0.0) {
            // The pass changed nothing: what it read is the result's.
            result.true_peak = bounds.true_peak(result.audio.data(), result.audio.channels());
            break;
        }
    }
    return result;
}

template TruePeakLimitResult<float> limit_true_peak(const Frames<float>&, double, double, const TruePeakLimitOptions&);
template TruePeakLimitResult<double> limit_true_peak(const Frames<double>&, double, double,
                                                     const TruePeakLimitOptions&);
template TruePeakLimitResult<float> limit_true_peak(Frames<float>&&, double, double, const TruePeakLimitOptions&,
                                                    LimiterPeakBounds*);
template TruePeakLimitResult<double> limit_true_peak(Frames<double>&&, double, double, const TruePeakLimitOptions&,
                                                     LimiterPeakBounds*);

}  // namespace velmora::processors
