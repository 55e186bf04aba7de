#include "velmora/processors/limiter.hpp"

#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/sliding.hpp"
#include "velmora/errors.hpp"
#include "velmora/numfmt.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>
#include <thread>

namespace velmora::processors {

namespace {

// Largest frame count any time setting may turn into (about 700 years at 44.1 kHz); keeps the
// float-to-integer conversions defined.
constexpr double kMaxFrames = 1e15;

// Frames in `seconds` at `rate`, truncated toward zero; `name` is the setting for the error.
std::size_t frames_of(double seconds, double rate, const char* name) {
    const double v = seconds * rate;
    if (!std::isfinite(v)) throw ValueError(std::string(name) + " must be finite");
    if (v <= 0.0) return 0;
    return static_cast<std::size_t>(std::min(v, kMaxFrames));
}

void check_rate(double sample_rate) {
    if (!(sample_rate > 0.0) || !std::isfinite(sample_rate)) throw ValueError("sample_rate must be positive");
    if (sample_rate > 1e9) throw ValueError("sample_rate is out of range");
}

// The settings of one `limit_true_peak` call in frames.
struct PassPlan {
    std::size_t factor = 4;
    std::size_t lookahead = 0;  // L = 3 x attack frames
    double attack_coeff = 0.0;
    double release_coeff = 0.0;
    std::size_t chunk = 0;
    std::size_t overlap = 0;
};

PassPlan plan_for(double rate, const TruePeakLimitOptions& o) {
    check_rate(rate);
    if (o.oversample < 1) throw ValueError("oversample must be positive");
    PassPlan p;
    p.factor = static_cast<std::size_t>(o.oversample);
    const std::size_t attack = std::max<std::size_t>(1, frames_of(0.001, rate, "sample_rate"));
    p.lookahead = 3 * attack;
    p.attack_coeff = std::exp(-1.0 / static_cast<double>(attack));
    const std::size_t release = std::max<std::size_t>(1, frames_of(o.release_ms / 1000.0, rate, "release_ms"));
    p.release_coeff = std::exp(-1.0 / static_cast<double>(release));
    p.chunk = frames_of(o.chunk_seconds, rate, "chunk_seconds");
    if (p.chunk < 1) throw ValueError("chunk_seconds must give at least one frame");
    p.overlap = frames_of(o.overlap_seconds, rate, "overlap_seconds");
    const std::size_t smallest = frames_of(0.006, rate, "sample_rate");
    if (p.overlap < smallest)
        throw ValueError("overlap_seconds=" + numfmt::float_repr(o.overlap_seconds) +
                         " is below the limiter's lookahead window (" +
                         numfmt::fixed(static_cast<double>(smallest) / rate, 3) + "s); boundary peaks would leak");
    return p;
}

// Window maxima W[k] = max E[k - L .. min(m - 1, k + L)] for k in [k0, k1), k0 >= L, into
// out[0 .. k1 - k0), with E[j] = max(peaks[j - 1], peaks[j]) (E[0] = peaks[0]). Block-wise
// running maxima from both ends (blocks as long as the window): a window meets at most two
// blocks, the end of one and the start of the next. Peaks are absolute values, never NaN nor
// negative, so a maximum is the same whatever the order it is taken in, and the zeros that
// stand in for frames past the end change none.
void window_maxima(const std::vector<double>& peaks, long L, long k0, long k1, std::vector<double>& out,
                   std::vector<double>& fwd, std::vector<double>& back) {
    const long m = static_cast<long>(peaks.size());
    const long w = 2 * L + 1;
    const long n = k1 - k0;
    const long len = n + w - 1;  // E[k0 - L .. k1 - 1 + L]
    fwd.resize(static_cast<std::size_t>(len));
    back.resize(static_cast<std::size_t>(len));
    const long first = k0 - L;
    const long real = std::clamp(m - first, 0L, len);  // E exists for the first `real` of them
    double* f = fwd.data();
    double* bk = back.data();
    for (long i = 0; i < real; ++i) {
        const auto j = static_cast<std::size_t>(first + i);
        bk[i] = j == 0 ? peaks[0] : std::max(peaks[j - 1], peaks[j]);
    }
    std::fill(bk + real, bk + len, 0.0);
    for (long b = 0; b < len; b += w) {
        const long e = std::min(len, b + w);
        f[b] = bk[b];
        for (long i = b + 1; i < e; ++i) f[i] = std::max(f[i - 1], bk[i]);
        for (long i = e - 2; i >= b; --i) bk[i] = std::max(bk[i], bk[i + 1]);
    }
    out.resize(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = std::max(bk[i], f[i + w - 1]);
}

// The smoothed gain of every frame of a region, from its per-frame oversampled peaks,
// handed to emit(frame, gain) in order. Each frame's peak is widened to the interpolated
// points from the previous frame up to the next (E), then by L frames on each side (W,
// nearest edges); the raw gain is ceiling / W above the ceiling, else 1; it is shifted L
// frames earlier with 1.0 in the last L frames, so frame i answers frames i..i+2L; then
// smoothed from `start` (or from the first shifted gain when there is none), attack when
// falling, release otherwise. The window maxima are made a block of frames at a time, so
// nothing as long as the region is allocated.
template <typename Emit>
void smoothed_gains(const std::vector<double>& peaks, double ceiling, const PassPlan& p, const double* start,
                    Emit&& emit) {
    const long m = static_cast<long>(peaks.size());
    if (m == 0) return;
    const long L = static_cast<long>(p.lookahead);
    auto raw = [ceiling](double w) { return w <= ceiling ? 1.0 : ceiling / w; };
    auto smooth = [&, prev = 0.0](long i, double shifted) mutable {
        if (i == 0) prev = start ? *start : shifted;
        const double c = shifted < prev ? p.attack_coeff : p.release_coeff;
        prev = c * prev + (1.0 - c) * shifted;
        emit(static_cast<std::size_t>(i), prev);
    };

    if (m <= L) {
        // A region no longer than the lookahead would shift every gain out of it and leave
        // its peaks untouched; its last raw gain answers every frame, so it is held throughout.
        double widest = 0.0;
        for (long j = std::max(0L, m - 1 - L); j < m; ++j)
            widest = std::max(widest, j == 0 ? peaks[0] : std::max(peaks[static_cast<std::size_t>(j - 1)], peaks[static_cast<std::size_t>(j)]));
        const double held = raw(widest);
        for (long i = 0; i < m; ++i) smooth(i, held);
        return;
    }
    constexpr long kBlock = 65536;
    std::vector<double> widened, fwd, back;
    for (long i0 = 0; i0 < m - L; i0 += kBlock) {
        const long i1 = std::min(m - L, i0 + kBlock);
        window_maxima(peaks, L, i0 + L, i1 + L, widened, fwd, back);
        for (long i = i0; i < i1; ++i) smooth(i, raw(widened[static_cast<std::size_t>(i - i0)]));
    }
    for (long i = m - L; i < m; ++i) smooth(i, 1.0);
}

// -20 log10 of the smallest gain, never -0.0 (a pass that changed nothing reports 0.0).
double reduction_of(double smallest_gain) { return 0.0 - 20.0 * std::log10(smallest_gain) + 0.0; }

// One pass over a buffer held whole; changes `a` in place, returns the pass reduction.
template <typename T>
double single_pass(Frames<T>& a, double ceiling, const PassPlan& p, std::vector<double>& peaks) {
    detail::oversampled_frame_peaks(a.data(), a.frames(), a.channels(), p.factor, peaks);
    if (peaks.empty() || *std::max_element(peaks.begin(), peaks.end()) <= ceiling) return 0.0;
    const ChannelCount ch = a.channels();
    T* data = a.data();
    double smallest = 1.0;
    smoothed_gains(peaks, ceiling, p, nullptr, [&](std::size_t f, double g) {
        smallest = std::min(smallest, g);
        for (ChannelCount c = 0; c < ch; ++c)
            data[f * ch + c] = static_cast<T>(static_cast<double>(data[f * ch + c]) * g);
    });
    return reduction_of(smallest);
}

// One pass region by region: each chunk is judged with `overlap` frames of context on both
// sides; the smoothed gain carries from one chunk to the next.
template <typename T>
double chunked_pass(Frames<T>& a, double ceiling, const PassPlan& p, std::vector<double>& peaks) {
    const std::size_t n = a.frames();
    const ChannelCount ch = a.channels();
    Frames<T> out = a;  // chunks left alone stay as they are
    double carried = 1.0;
    double smallest = 1.0;
    bool processed = false;
    for (std::size_t start = 0; start < n; start += p.chunk) {
        const std::size_t end = std::min(start + p.chunk, n);
        const std::size_t rs = start > p.overlap ? start - p.overlap : 0;
        const std::size_t re = std::min(n, end + p.overlap);
        detail::oversampled_frame_peaks(a.data() + rs * ch, re - rs, ch, p.factor, peaks);
        if (*std::max_element(peaks.begin(), peaks.end()) <= ceiling && carried >= 0.9999999) continue;
        const T* in = a.data();
        T* dst = out.data();
        const double from = carried;
        smoothed_gains(peaks, ceiling, p, processed ? &from : nullptr, [&](std::size_t i, double g) {
            const std::size_t f = rs + i;
            if (f < start || f >= end) return;
            carried = g;
            smallest = std::min(smallest, g);
            for (ChannelCount c = 0; c < ch; ++c)
                dst[f * ch + c] = static_cast<T>(static_cast<double>(in[f * ch + c]) * g);
        });
        processed = true;
    }
    if (!processed) return 0.0;
    a = std::move(out);
    return smallest > 0.0 ? reduction_of(smallest) : 0.0;
}

}  // namespace

namespace {

// out[k] = the largest |u[4k + j]|, j = 0..3, taken in that order after out[k] (or 0.0 when
// `fresh`): each step keeps the running value unless the new one is greater, as std::max does,
// so a NaN never replaces it. Written without a branch so that it vectorises across frames.
__attribute__((target_clones("avx2", "default"))) void fold_peaks4(const double* u, std::size_t frames, bool fresh,
                                                                    double* out) {
    for (std::size_t k = 0; k < frames; ++k) {
        double m = fresh ? 0.0 : out[k];
        for (std::size_t j = 0; j < 4; ++j) {
            const double v = std::abs(u[4 * k + j]);
            m = m < v ? v : m;
        }
        out[k] = m;
    }
}

}  // namespace

namespace detail {

template <typename T>
std::vector<double> oversampled_frame_peaks(const T* x, FrameCount frames, ChannelCount channels,
                                            std::size_t factor) {
    std::vector<double> peaks;
    oversampled_frame_peaks(x, frames, channels, factor, peaks);
    return peaks;
}

template <typename T>
void oversampled_frame_peaks(const T* x, FrameCount frames, ChannelCount channels, std::size_t factor,
                             std::vector<double>& peaks) {
    assert(factor >= 1);
    // The interpolator reaches 10 frames to either side (20 x factor + 1 taps at the high
    // rate), so stretches with 16 frames of real context give exactly the interpolated values
    // of the whole signal. Stretches are independent, so long inputs are shared out over a
    // few threads; the result does not depend on how.
    constexpr std::size_t kStretch = 16384;
    constexpr std::size_t kContext = 16;
    // Every entry is written below (the first channel starts from 0.0), so the storage of an
    // earlier call is reused as it is.
    peaks.resize(frames);
    const std::size_t stretches = (frames + kStretch - 1) / kStretch;
    auto work = [&](std::size_t first, std::size_t step) {
        std::vector<double> column, up;
        for (std::size_t s = first; s < stretches; s += step) {
            const std::size_t a = s * kStretch;
            const std::size_t b = std::min(frames, a + kStretch);
            const std::size_t cs = a > kContext ? a - kContext : 0;
            const std::size_t ce = std::min(frames, b + kContext);
            column.resize(ce - cs);
            for (ChannelCount c = 0; c < channels; ++c) {
                for (std::size_t f = cs; f < ce; ++f) column[f - cs] = static_cast<double>(x[f * channels + c]);
                dsp::upsample_poly(column, factor, up);
                const double* u = up.data() + (a - cs) * factor;
                if (factor == 4)
                    fold_peaks4(u, b - a, c == 0, peaks.data() + a);
                else
                    for (std::size_t k = a; k < b; ++k, u += factor) {
                        double m = c == 0 ? 0.0 : peaks[k];
                        for (std::size_t j = 0; j < factor; ++j) m = std::max(m, std::abs(u[j]));
                        peaks[k] = m;
                    }
            }
        }
    };
    const std::size_t threads = std::min<std::size_t>({stretches / 4, std::thread::hardware_concurrency(), 8});
    if (threads <= 1) {
        work(0, 1);
        return;
    }
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work, t, threads);
    work(0, threads);
    for (auto& th : pool) th.join();
}

template std::vector<double> oversampled_frame_peaks(const float*, FrameCount, ChannelCount, std::size_t);
template std::vector<double> oversampled_frame_peaks(const double*, FrameCount, ChannelCount, std::size_t);
template void oversampled_frame_peaks(const float*, FrameCount, ChannelCount, std::size_t, std::vector<double>&);
template void oversampled_frame_peaks(const double*, FrameCount, ChannelCount, std::size_t, std::vector<double>&);

}  // namespace detail

template <typename T>
TruePeakLimitResult<T> limit_true_peak(const Frames<T>& audio, double ceiling, double sample_rate,
                                       const TruePeakLimitOptions& options) {
    plan_for(sample_rate, options);  // refuse bad settings before copying
    return limit_true_peak(Frames<T>(audio), ceiling, sample_rate, options);
}

template <typename T>
TruePeakLimitResult<T> limit_true_peak(Frames<T>&& audio, double ceiling, double sample_rate,
                                       const TruePeakLimitOptions& options) {
    const PassPlan plan = plan_for(sample_rate, options);
    TruePeakLimitResult<T> result{std::move(audio), 0.0};
    const bool whole = audio.frames() <= plan.chunk + plan.overlap;
    std::vector<double> peaks;  // one pass's per-frame peaks; the storage serves every pass
    for (int pass = 0; pass < options.max_passes; ++pass) {
        const double r = whole ? single_pass(result.audio, ceiling, plan, peaks)
                               : chunked_pass(result.audio, ceiling, plan, peaks);
        result.reduction_db += r;
        if (r == 0.0) break;
    }
    return result;
}

template TruePeakLimitResult<float> limit_true_peak(const Frames<float>&, double, double, const TruePeakLimitOptions&);
template TruePeakLimitResult<double> limit_true_peak(const Frames<double>&, double, double,
                                                     const TruePeakLimitOptions&);
template TruePeakLimitResult<float> limit_true_peak(Frames<float>&&, double, double, const TruePeakLimitOptions&);
template TruePeakLimitResult<double> limit_true_peak(Frames<double>&&, double, double, const TruePeakLimitOptions&);

// ---------------------------------------------------------------------------------------
// StatefulTruePeakLimiter

StatefulTruePeakLimiter::StatefulTruePeakLimiter(double ceiling, double sample_rate, double release_ms,
                                                 long oversample) {
    if (!(ceiling > 0.0 && ceiling <= 1.0)) throw ValueError("ceiling must be in (0, 1]");
    check_rate(sample_rate);
    if (oversample < 1) throw ValueError("oversample must be positive");
    target_ceiling_ = 0.99 * ceiling;
    factor_ = static_cast<std::size_t>(oversample);
    lookahead_ = std::max<std::size_t>(1, frames_of(0.003, sample_rate, "sample_rate"));
    history_max_ = std::max<std::size_t>(8, 4 * factor_);
    const std::size_t release = std::max<std::size_t>(1, frames_of(release_ms * 0.001, sample_rate, "release_ms"));
    release_coeff_ = std::exp(-1.0 / static_cast<double>(release));
}

AudioBuffer StatefulTruePeakLimiter::process(const AudioBuffer& block) {
    if (flushed_) throw ValueError("cannot process after limiter flush");
    if (!started_) {
        started_ = true;
        channels_ = block.channels();
    } else if (block.channels() != channels_) {
        throw ValueError("limiter block channel count changed");
    }
    held_.insert(held_.end(), block.samples().begin(), block.samples().end());
    return render(false);
}

AudioBuffer StatefulTruePeakLimiter::flush() {
    if (flushed_) return AudioBuffer(0, channels_);
    flushed_ = true;
    if (!started_) return AudioBuffer(0, 0);
    return render(true);
}

AudioBuffer StatefulTruePeakLimiter::render(bool final) {
    const std::size_t m = channels_ == 0 ? 0 : held_.size() / channels_;
    const std::size_t count = final ? m : (m > lookahead_ ? m - lookahead_ : 0);
    if (count == 0) return AudioBuffer(0, channels_);

    // History then held frames, interpolated together; the history is context only.
    const std::size_t h = history_.size() / channels_;
    std::vector<double> run;
    run.reserve(history_.size() + held_.size());
    run.insert(run.end(), history_.begin(), history_.end());
    run.insert(run.end(), held_.begin(), held_.end());
    std::vector<double> peaks = detail::oversampled_frame_peaks(run.data(), h + m, channels_, factor_);
    // Frame i's peak: its own interpolated points and those of the next L frames.
    peaks = dsp::forward_maximum(peaks, lookahead_ + 1);

    AudioBuffer out(count, channels_);
    for (std::size_t i = 0; i < count; ++i) {
        const double peak = peaks[h + i];
        const double target = peak > target_ceiling_ ? target_ceiling_ / peak : 1.0;
        if (target < gain_)
            gain_ = target;
        else
            gain_ = release_coeff_ * gain_ + (1.0 - release_coeff_) * target;
        for (ChannelCount c = 0; c < channels_; ++c) {
            const double y = held_[i * channels_ + c] * gain_;
            out(i, c) = std::clamp(y, -target_ceiling_, target_ceiling_);
        }
    }

    // The frames right before the first frame that stays held become the new history.
    const std::size_t keep = std::min(history_max_, h + count);
    history_.assign(run.begin() + static_cast<long>((h + count - keep) * channels_),
                    run.begin() + static_cast<long>((h + count) * channels_));
    held_.erase(held_.begin(), held_.begin() + static_cast<long>(count * channels_));
    return out;
}

}  // namespace velmora::processors
