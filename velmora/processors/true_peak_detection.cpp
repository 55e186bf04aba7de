#include "velmora/core/target_clones.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/window.hpp"
#include "velmora/processors/peak_detector.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

namespace velmora::processors::detail {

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

namespace {

// out[k] = the largest |u[4k + j]|, j = 0..3, taken in that order after out[k] (or 0.0 when
// `fresh`): each step keeps the running value unless the new one is greater, as std::max does,
// so a NaN never replaces it. Written without a branch so that it vectorises across frames.
VELMORA_TARGET_CLONES("avx2", "default")
void fold_peaks4(const double* u, std::size_t frames, bool fresh, double* out) {
    for (std::size_t k = 0; k < frames; ++k) {
        double m = fresh ? 0.0 : out[k];
        for (std::size_t j = 0; j < 4; ++j) {
            const double v = std::abs(u[4 * k + j]);
            m = m < v ? v : m;
        }
        out[k] = m;
    }
}

// The same for any factor.
void fold_frame_peaks(const double* u, std::size_t frames, std::size_t factor, bool fresh, double* out) {
    if (factor == 4) {
        fold_peaks4(u, frames, fresh, out);
        return;
    }
    for (std::size_t k = 0; k < frames; ++k, u += factor) {
        double m = fresh ? 0.0 : out[k];
        for (std::size_t j = 0; j < factor; ++j) m = std::max(m, std::abs(u[j]));
        out[k] = m;
    }
}

// Closed frames between open ones that are interpolated through rather than starting a new
// stretch (a stretch costs the filters' reach on each side).
constexpr std::size_t kGateGap = 16;
// Frames a stretch of fine readings is rounded up to: the polyphase interpolator sums 256
// outputs of a phase side by side and takes shorter stretches one output at a time.
constexpr std::size_t kFineBlock = 256;

// The top of the parabola through (l, m, r) when m is a local extreme of |.|, in absolute
// value and capped at cap x |m|; |m| otherwise.
inline double refined_peak(double l, double m, double r, double cap) {
    const double s = m < 0.0 ? -1.0 : 1.0;
    const double am = s * m;
    l *= s;
    r *= s;
    const double d = 2.0 * am - l - r;
    const bool top = am >= l && am >= r && d > 0.0;
    const double q = top ? (r - l) * (r - l) / (8.0 * d) : 0.0;
    return std::min(am + q, am * cap);
}

// The fine readings of one channel over frames [a, b) of a run whose column (the channel's
// samples of frames [cs, cs + column.size())) holds the detector's context around it:
// peaks[k - a] and raw[k - a] (when given) take the short filter's points and the long
// filter's refined (raw: plain) points of every frame whose gate is open, near[k - a] being
// the largest standard reading within the gate's reach. Where the gate is closed, raw takes
// what the gate assumes of the fine points instead (kGateDb over `near`, before the
// refinement's cap), so that later passes skip such frames as this one did. `sc` holds
// the scratch.
void fine_peaks(const std::vector<double>& column, std::size_t cs, std::size_t a, std::size_t b, const Detector& d,
                const double* near, Scratch& sc, double* peaks, double* raw) {
    std::vector<double>& up = sc.up;
    std::vector<double>& fine = sc.fine;
    const std::size_t factor = d.factor;
    const double assumed = std::pow(10.0, kGateDb / 20.0) / d.cap;
    auto open = [&](std::size_t k) { return near[k - a] > d.gate; };
    auto closed_frame = [&](std::size_t k) {
        if (raw) raw[k - a] = std::max(raw[k - a], near[k - a] * assumed);
    };
    const dsp::PolyphaseResampler<double>& brief = sc.interpolator(column.size(), factor, d.brief);
    const dsp::PolyphaseResampler<double>& fir = sc.interpolator(column.size(), factor, d.fir);
    const std::size_t points = fir.output_length();
    for (std::size_t s = a; s < b;) {
        if (!open(s)) {
            closed_frame(s++);
            continue;
        }
        // A stretch of open frames, short closed gaps included (their fine values unused).
        std::size_t e = s + 1;
        for (std::size_t gap = 0; e < b && gap <= kGateGap; ++e) gap = open(e) ? 0 : gap + 1;
        while (!open(e - 1)) --e;
        // Whole blocks of the interpolator's vector path, which a short stretch would miss.
        e = std::min(b, s + (e - s + kFineBlock - 1) / kFineBlock * kFineBlock);
        // Points of frames [s, e) and one neighbour on each side for the refinement.
        const std::size_t lo = (s - cs) * factor, hi = (e - cs) * factor;
        const std::size_t o0 = lo > 0 ? lo - 1 : 0, o1 = std::min(points, hi + 1);
        up.resize(o1 - o0);
        fine.resize(o1 - o0);
        brief.compute(column.data(), o0, o1, up.data());
        fir.compute(column.data(), o0, o1, fine.data());
        for (std::size_t k = s; k < e; ++k) {
            if (!open(k)) {
                closed_frame(k);
                continue;
            }
            double m = peaks[k - a], r = raw ? raw[k - a] : 0.0;
            for (std::size_t j = (k - cs) * factor; j < (k - cs + 1) * factor; ++j) {
                const double v = std::abs(up[j - o0]), w = fine[j - o0];
                const double refined =
                    j > 0 && j + 1 < points ? refined_peak(fine[j - 1 - o0], w, fine[j + 1 - o0], d.cap) : std::abs(w);
                m = std::max(m, std::max(v, refined));
                r = std::max(r, std::max(v, std::abs(w)));
            }
            peaks[k - a] = m;
            if (raw) raw[k - a] = r;
        }
        s = e;
    }
}

}  // namespace

Detector standard_detector(std::size_t factor) { return Detector{factor, nullptr, nullptr, 1.0, kStandardContext}; }

Detector accurate_detector(std::size_t factor) {
    if (factor < 2) return standard_detector(factor);
    static std::mutex m;
    static std::map<std::size_t, std::pair<std::vector<double>, std::vector<double>>> filters;
    std::lock_guard lock(m);
    auto it = filters.find(factor);
    if (it == filters.end()) {
        const double cutoff = 1.0 / static_cast<double>(factor);
        // The short filter: 12 taps a phase under a Hann window, the kind of interpolator
        // loudness meters use; its wide transition lets some of the images through, which on
        // material full up to the Nyquist frequency reads above the long filter.
        const std::size_t taps = 12 * factor + 1;
        std::vector<double> hann(taps);
        for (std::size_t j = 0; j < taps; ++j)
            hann[j] =
                0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(taps - 1)));
        it = filters
                 .emplace(factor, std::make_pair(dsp::firwin_lowpass(2 * kAccurateReach * factor + 1, cutoff, 5.0),
                                                 dsp::firwin_lowpass(cutoff, hann)))
                 .first;
    }
    return Detector{factor, &it->second.first, &it->second.second,
                    1.0 / std::cos(std::numbers::pi / (2.0 * static_cast<double>(factor))), kAccurateContext};
}

template <typename T>
void exact_peaks(const T* x, std::size_t frames, ChannelCount channels, const Detector& d, std::size_t a, std::size_t b,
                 Scratch& sc, double* peaks, double* raw, double* standard) {
    const std::size_t factor = d.factor;
    const std::size_t cs = a > d.context ? a - d.context : 0;
    const std::size_t ce = std::min(frames, b + d.context);
    const std::size_t n = b - a;
    auto& column = sc.column;
    auto& up = sc.up;
    column.resize(ce - cs);
    for (ChannelCount c = 0; c < channels; ++c) {
        for (std::size_t f = cs; f < ce; ++f) column[f - cs] = static_cast<double>(x[f * channels + c]);
        sc.upsample(column, factor, up);
        if (standard) {
            double m = *standard;
            for (std::size_t j = (a - cs) * factor; j < (b - cs) * factor; ++j) m = std::max(m, std::abs(up[j]));
            *standard = m;
        }
        fold_frame_peaks(up.data() + (a - cs) * factor, n, factor, c == 0, peaks);
        if (raw) fold_frame_peaks(up.data() + (a - cs) * factor, n, factor, c == 0, raw);
        if (!d.fir) continue;
        // The gate of every frame of the run, from the standard readings of the column (exact
        // within the interpolator's reach of its ends, which lie farther than the gate's
        // reach), behind kGateReach zeros that stand for nothing before the column's start
        // (which is then the buffer's).
        sc.column_peaks.assign(kGateReach, 0.0);
        sc.column_peaks.resize(kGateReach + (ce - cs));
        fold_frame_peaks(up.data(), ce - cs, factor, true, sc.column_peaks.data() + kGateReach);
        const long shift = static_cast<long>(kGateReach) - static_cast<long>(cs);
        window_maxima(sc.column_peaks, static_cast<long>(kGateReach), static_cast<long>(a) + shift,
                      static_cast<long>(b) + shift, sc.near, sc.fwd, sc.back);
        fine_peaks(column, cs, a, b, d, sc.near.data(), sc, peaks, raw);
    }
}

template <typename T>
void exact_peaks_of_runs(const T* x, std::size_t frames, ChannelCount channels, const Detector& d,
                         const std::vector<std::pair<std::size_t, std::size_t>>& runs, std::size_t base, double* peaks,
                         double* raw, double* standard) {
    // Consecutive runs grouped into tasks of about a stretch of frames each: decided by the
    // runs alone, and every run writes only its own frames.
    std::vector<std::size_t> firsts{0};
    for (std::size_t i = 0, frames_in_task = 0; i < runs.size(); ++i) {
        frames_in_task += runs[i].second - runs[i].first;
        if (frames_in_task >= kStretch && i + 1 < runs.size()) firsts.push_back(i + 1), frames_in_task = 0;
    }
    firsts.push_back(runs.size());
    // Each task's largest standard point apart, the largest of them after (exact in any order).
    std::vector<double> largest(standard ? firsts.size() - 1 : 0, 0.0);
    parallel_for(firsts.size() - 1, [&](std::size_t t) {
        thread_local Scratch scratch;
        for (std::size_t i = firsts[t]; i < firsts[t + 1]; ++i)
            exact_peaks(x, frames, channels, d, runs[i].first, runs[i].second, scratch, peaks + (runs[i].first - base),
                        raw ? raw + (runs[i].first - base) : nullptr, standard ? &largest[t] : nullptr);
    });
    for (double m : largest) *standard = std::max(*standard, m);
}

template void exact_peaks(const float*, std::size_t, ChannelCount, const Detector&, std::size_t, std::size_t, Scratch&,
                          double*, double*, double*);
template void exact_peaks(const double*, std::size_t, ChannelCount, const Detector&, std::size_t, std::size_t, Scratch&,
                          double*, double*, double*);
template void exact_peaks_of_runs(const float*, std::size_t, ChannelCount, const Detector&,
                                  const std::vector<std::pair<std::size_t, std::size_t>>&, std::size_t, double*,
                                  double*, double*);
template void exact_peaks_of_runs(const double*, std::size_t, ChannelCount, const Detector&,
                                  const std::vector<std::pair<std::size_t, std::size_t>>&, std::size_t, double*,
                                  double*, double*);

template <typename T>
std::vector<double> oversampled_frame_peaks(const T* x, FrameCount frames, ChannelCount channels, std::size_t factor) {
    std::vector<double> peaks;
    oversampled_frame_peaks(x, frames, channels, factor, peaks);
    return peaks;
}

template <typename T>
void oversampled_frame_peaks(const T* x, FrameCount frames, ChannelCount channels, std::size_t factor,
                             std::vector<double>& peaks) {
    assert(factor >= 1);
    // Every entry is written (the first channel starts from 0.0), so the storage of an
    // earlier call is reused as it is.
    peaks.resize(frames);
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t a = 0; a < frames; a += kStretch) runs.emplace_back(a, std::min(frames, a + kStretch));
    exact_peaks_of_runs(x, frames, channels, standard_detector(factor), runs, 0, peaks.data());
}

struct FramePeaksScratch::State {
    Scratch scratch;
    std::optional<Detector> accurate;  // made once: finding it takes a lock
};

FramePeaksScratch::FramePeaksScratch() : state_(std::make_unique<State>()) {}
FramePeaksScratch::~FramePeaksScratch() = default;
FramePeaksScratch::FramePeaksScratch(const FramePeaksScratch&) : state_(std::make_unique<State>()) {}
FramePeaksScratch& FramePeaksScratch::operator=(const FramePeaksScratch&) {
    state_ = std::make_unique<State>();
    return *this;
}
FramePeaksScratch::FramePeaksScratch(FramePeaksScratch&&) noexcept = default;
FramePeaksScratch& FramePeaksScratch::operator=(FramePeaksScratch&&) noexcept = default;

template <typename T>
void oversampled_frame_peaks(const T* x, FrameCount frames, ChannelCount channels, std::size_t factor,
                             std::vector<double>& peaks, FramePeaksScratch& scratch, std::optional<double> fine_above) {
    assert(factor >= 1);
    peaks.resize(frames);
    std::optional<Detector>& accurate = scratch.state_->accurate;
    if (fine_above && (!accurate || accurate->factor != factor)) accurate = accurate_detector(factor);
    Detector detector = fine_above ? *accurate : standard_detector(factor);
    if (fine_above && detector.fir) detector.gate = *fine_above;
    // The runs of the pooled form, one after the other on this thread.
    for (std::size_t a = 0; a < frames; a += kStretch)
        exact_peaks(x, frames, channels, detector, a, std::min(frames, a + kStretch), scratch.state_->scratch,
                    peaks.data() + a, nullptr);
}

template std::vector<double> oversampled_frame_peaks(const float*, FrameCount, ChannelCount, std::size_t);
template std::vector<double> oversampled_frame_peaks(const double*, FrameCount, ChannelCount, std::size_t);
template void oversampled_frame_peaks(const float*, FrameCount, ChannelCount, std::size_t, std::vector<double>&);
template void oversampled_frame_peaks(const double*, FrameCount, ChannelCount, std::size_t, std::vector<double>&);
template void oversampled_frame_peaks(const float*, FrameCount, ChannelCount, std::size_t, std::vector<double>&,
                                      FramePeaksScratch&, std::optional<double>);
template void oversampled_frame_peaks(const double*, FrameCount, ChannelCount, std::size_t, std::vector<double>&,
                                      FramePeaksScratch&, std::optional<double>);

}  // namespace velmora::processors::detail
