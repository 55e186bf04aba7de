#include "velmora/processors/limiter.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/fresh_memory.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/core/target_clones.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/sliding.hpp"
#include "velmora/dsp/window.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <type_traits>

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
// handed on in order a block at a time: emit(first frame, gains, count). Each frame's peak is
// widened to the interpolated points from the previous frame up to the next (E), then by L
// frames on each side (W, nearest edges); the raw gain is ceiling / W above the ceiling, else
// 1; it is shifted L frames earlier with 1.0 in the last L frames, so frame i answers frames
// i..i+2L; then smoothed from `start` (or from the first shifted gain when there is none),
// attack when falling, release otherwise. The window maxima are made a block of frames at a
// time, so nothing as long as the region is allocated.
//
// The smoothing is one recursion through every frame, yet what it carries from one block to
// the next is soon forgotten: two runs from different values meet within a few attacks and go
// on as one. So every block is smoothed side by side on the pool from a guess kWarmUp frames
// before it; then, in order, each block is smoothed again from the true value the block
// before ended on, until the two agree bit for bit: from there on the guessed run is the true
// one. The result is exactly the serial recursion's, whatever the guess. The steps overlap in
// a pipeline over groups of blocks: while one group's guesses are checked, the next group is
// made and the one before is handed on. With `emit_apart`, the blocks of a group are handed
// on side by side (emit must then be safe for distinct blocks at once: block starts are
// multiples of kBlock); otherwise one task hands them on in order. The last L frames come
// last, on the calling thread.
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
    auto same = [](double x, double y) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y); };
    double prev = start ? *start : 0.0;  // the true value carried from block to block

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
    constexpr long kBlock = 65536;
    constexpr long kGroup = 8;
    constexpr long kWarmUp = 8192;
    const long blocks = (m - L + kBlock - 1) / kBlock;
    const long groups = (blocks + kGroup - 1) / kGroup;
    struct Block {
        std::vector<double> raw;   // raw gains of the warm-up frames, then of the block's
        std::vector<double> gain;  // the block's smoothed gains
        std::size_t warm = 0;      // warm-up frames in raw
    };
    // Three groups in flight (being made, checked, handed on); storage from this thread, as
    // for the bands.
    Block sets[3][kGroup];
    for (auto& set : sets)
        for (auto& blk : set) {
            blk.raw.reserve(static_cast<std::size_t>(std::min(kBlock + kWarmUp, m)));
            blk.gain.reserve(static_cast<std::size_t>(std::min(kBlock, m)));
        }
    auto blocks_in = [&](long group) {
        return group < 0 || group >= groups ? 0L : std::min(kGroup, blocks - group * kGroup);
    };
    // Raw gains of block b and its warm-up, and its gains smoothed from the guess; the first
    // block's start is known, so its gains are already the true ones.
    auto make = [&](long b, Block& blk) {
        thread_local std::vector<double> widened, fwd, back;
        const long i0 = b * kBlock;
        const long i1 = std::min(m - L, i0 + kBlock);
        const long w0 = b == 0 ? 0 : std::max(0L, i0 - kWarmUp);
        window_maxima(peaks, L, w0 + L, i1 + L, widened, fwd, back);
        blk.warm = static_cast<std::size_t>(i0 - w0);
        blk.raw.resize(static_cast<std::size_t>(i1 - w0));
        for (std::size_t k = 0; k < blk.raw.size(); ++k) blk.raw[k] = raw(widened[k]);
        double v = b > 0 ? 1.0 : start ? *start : blk.raw[0];
        for (std::size_t k = 0; k < blk.warm; ++k) v = next(v, blk.raw[k]);
        blk.gain.resize(blk.raw.size() - blk.warm);
        const double* r = blk.raw.data() + blk.warm;
        for (std::size_t k = 0; k < blk.gain.size(); ++k) {
            const double w = next(v, r[k]);
            blk.gain[k] = w;
            if (same(w, v))  // a fixed point of this raw gain, as in `check`
                for (; k + 1 < blk.gain.size() && same(r[k + 1], r[k]); ++k) blk.gain[k + 1] = w;
            v = w;
        }
    };
    // The true gains of a group, block by block in order, from the value the block before ended on.
    auto check = [&](long group) {
        for (long j = 0; j < blocks_in(group); ++j) {
            Block& blk = sets[group % 3][j];
            if (group > 0 || j > 0) {
                double v = prev;
                const double* r = blk.raw.data() + blk.warm;
                const std::size_t n = blk.gain.size();
                for (std::size_t k = 0; k < n; ++k) {
                    const double w = next(v, r[k]);
                    if (same(w, blk.gain[k])) break;
                    blk.gain[k] = w;
                    if (same(w, v)) {
                        // A fixed point of this raw gain: it holds while the raw gain does
                        // (release ends a step or more under 1.0, wherever rounding stops it).
                        std::size_t e = k + 1;
                        for (; e < n && same(r[e], r[k]); ++e) blk.gain[e] = w;
                        k = e - 1;
                    }
                    v = w;
                }
            }
            prev = blk.gain.back();
        }
    };
    for (long step = 0; step < groups + 2; ++step) {
        const long made = step, checked = step - 1, handed = step - 2;
        const long make_count = blocks_in(made), hand_count = blocks_in(handed);
        const long check_tasks = blocks_in(checked) > 0 ? 1 : 0;
        const long hand_tasks = hand_count == 0 ? 0 : emit_apart ? hand_count : 1;
        parallel_for(static_cast<std::size_t>(check_tasks + hand_tasks + make_count), [&](std::size_t t) {
            const long i = static_cast<long>(t);
            if (i < check_tasks) {
                check(checked);
            } else if (i < check_tasks + hand_tasks) {
                const long first_block = emit_apart ? i - check_tasks : 0;
                const long last_block = emit_apart ? first_block + 1 : hand_count;
                for (long j = first_block; j < last_block; ++j) {
                    const std::vector<double>& g = sets[handed % 3][j].gain;
                    emit(static_cast<std::size_t>((handed * kGroup + j) * kBlock), g.data(), g.size());
                }
            } else {
                const long j = i - check_tasks - hand_tasks;
                make(made * kGroup + j, sets[made % 3][j]);
            }
        });
    }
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

// How peaks are found between the samples. The standard interpolator (20 x factor + 1 taps,
// the one the engine's true-peak measure uses) loses up to 0.7 dB of content near the Nyquist
// frequency and sees only the points of its grid, so on full-band material the peaks between
// them could read up to half a decibel over the ceiling on other true-peak meters. The
// full-buffer passes therefore interpolate with a longer filter whose pass band reaches 0.47
// of the rate, and take the top of a parabola through each local extreme and its two
// neighbours, capped at the largest overshoot a band-limited signal can have between two
// points of the grid (1 / cos(pi / (2 factor))). Both only read more than the standard
// interpolation at its own points, never less, so what the standard meter reads stays under
// the ceiling too.
//
// `context`: frames of real context on each side of a run, more than the detector's reach
// (plus the one neighbour the refinement reads), so a run interpolated on its own gets exactly
// the values of the whole signal. The standard interpolator reaches 10 frames, the accurate
// filters 32 and 6; the standard detector keeps its short context, since the bounds make
// many runs a block or two long and the context is interpolated with every run.
struct Detector {
    std::size_t factor = 4;
    const std::vector<double>* fir = nullptr;    // the long filter, refined; null: none
    const std::vector<double>* brief = nullptr;  // a short filter's own points; null: none
    double cap = 1.0;                            // refinement cap
    std::size_t context = 16;                    // frames
    double gate = 0.0;                           // fine readings only near standard ones above it
};

// The fine readings read at most 1.8 dB above the largest standard reading within 32 frames
// (clipped full-band noise, the worst case found; sines up to 0.495 of the rate read at most
// 0.16 dB above it). A frame whose standard readings within kGateReach frames stay more than
// kGateDb under the aim therefore reads under it finely too, and its fine reading cannot
// change a gain: the passes skip it. Loud material still reads finely almost everywhere.
constexpr double kGateDb = 3.0;
constexpr std::size_t kGateReach = 32;
// Closed frames between open ones that are interpolated through rather than starting a new
// stretch (a stretch costs the filters' reach on each side).
constexpr std::size_t kGateGap = 16;
// Frames a stretch of fine readings is rounded up to: the polyphase interpolator sums 256
// outputs of a phase side by side and takes shorter stretches one output at a time.
constexpr std::size_t kFineBlock = 256;

// One worker's buffers for reading runs, kept from run to run.
struct Scratch {
    std::vector<double> column, up, fine, column_peaks, near, fwd, back;

    // `x` interpolated by `factor` into `y`, as dsp::upsample_poly does.
    void upsample(const std::vector<double>& x, std::size_t factor, std::vector<double>& y) {
        const dsp::PolyphaseResampler<double>& r = interpolator(x.size(), factor, nullptr);
        y.resize(r.output_length());
        r.compute(x.data(), 0, y.size(), y.data());
    }

    // The interpolator of `length` inputs by `factor` with `fir` (null: the standard filter).
    // They are kept by length and filter: a long run and its short tail alternate, each read
    // with up to three filters, and each is made once.
    const dsp::PolyphaseResampler<double>& interpolator(std::size_t length, std::size_t factor,
                                                        const std::vector<double>* fir) {
        for (auto& i : interpolators)
            if (i.resampler && i.length == length && i.factor == factor && i.fir == fir) return *i.resampler;
        Interpolator& slot = interpolators[next_slot];
        next_slot = (next_slot + 1) % interpolators.size();
        slot.resampler.emplace(length, factor, 1, fir);
        slot.length = length;
        slot.factor = factor;
        slot.fir = fir;
        return *slot.resampler;
    }

private:
    struct Interpolator {
        std::optional<dsp::PolyphaseResampler<double>> resampler;
        std::size_t length = 0, factor = 0;
        const std::vector<double>* fir = nullptr;
    };
    std::array<Interpolator, 6> interpolators;
    std::size_t next_slot = 0;
};

// Frames the accurate filter reads on each side of a point.
constexpr std::size_t kAccurateReach = 32;
constexpr std::size_t kStandardContext = 16;
constexpr std::size_t kAccurateContext = detail::kFineContext;
// Longest run interpolated in one piece, frames.
constexpr std::size_t kStretch = 16384;

// What the accurate detector still reads differently from other meters on full-band
// material (content between 0.47 of the rate and the Nyquist frequency, which each meter's
// own filter treats in its own way): up to 0.05 dB. The passes aim this much under the
// ceiling so that those meters read the master at or below it.
constexpr double kDetectorMarginDb = 0.07;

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

// Per frame k in [a, b), peaks[k - a] = the largest detected peak of frame k across the
// channels (see oversampled_frame_peaks); `raw`, when given, the largest |interpolated
// sample| of the frame without refinement. With a gate, the fine readings are taken only of
// frames whose standard reading comes near it within the gate's reach, where they can
// matter; elsewhere the standard reading stands. The rest is scratch.
template <typename T>
//
// `standard`, when given, takes the largest |point| of the standard interpolation over the run's
// frames (the larger of it and what it held).
void exact_peaks(const T* x, std::size_t frames, ChannelCount channels, const Detector& d, std::size_t a, std::size_t b,
                 Scratch& sc, double* peaks, double* raw, double* standard = nullptr) {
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

// exact_peaks of every run [first, second) of frames into peaks[first - base ...] (and raw
// likewise when given). Runs are independent, so they are shared out over the worker pool;
// the result does not depend on how.
// `standard`, when given, takes the largest |point| of the standard interpolation over every run.
template <typename T>
void exact_peaks_of_runs(const T* x, std::size_t frames, ChannelCount channels, const Detector& d,
                         const std::vector<std::pair<std::size_t, std::size_t>>& runs, std::size_t base, double* peaks,
                         double* raw = nullptr, double* standard = nullptr) {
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
    static constexpr std::size_t kBlock = 64;  // >= the detectors' reach (48 frames and one neighbour)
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

namespace detail {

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

}  // namespace detail

template <typename T>
TruePeakLimitResult<T> limit_true_peak(const Frames<T>& audio, double ceiling, double sample_rate,
                                       const TruePeakLimitOptions& options) {
    plan_for(sample_rate, options);  // refuse bad settings before copying
    return limit_true_peak(Frames<T>(audio), ceiling, sample_rate, options);
}

struct LimiterPeakBounds::State {
    std::optional<PeakBounds> bounds;
};

LimiterPeakBounds::LimiterPeakBounds() : state_(std::make_unique<State>()) {}
LimiterPeakBounds::~LimiterPeakBounds() = default;
LimiterPeakBounds::LimiterPeakBounds(LimiterPeakBounds&&) noexcept = default;
LimiterPeakBounds& LimiterPeakBounds::operator=(LimiterPeakBounds&&) noexcept = default;

void LimiterPeakBounds::scaled(double gain) {
    if (state_->bounds) state_->bounds->scale(gain);
}

template <typename T>
TruePeakLimitResult<T> limit_true_peak(Frames<T>&& audio, double ceiling, double sample_rate,
                                       const TruePeakLimitOptions& options, LimiterPeakBounds* known) {
    const PassPlan plan = plan_for(sample_rate, options);
    const bool accurate = options.accurate_detection;
    const double aim = accurate ? ceiling * std::pow(10.0, -kDetectorMarginDb / 20.0) : ceiling;
    TruePeakLimitResult<T> result{std::move(audio), 0.0, std::nullopt};
    const bool whole = result.audio.frames() <= plan.chunk + plan.overlap;
    std::vector<double> peaks;  // one pass's per-frame peaks; the storage serves every pass
    Detector detector = accurate ? accurate_detector(plan.factor) : standard_detector(plan.factor);
    if (detector.fir) detector.gate = aim * std::pow(10.0, -kGateDb / 20.0);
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

// ---------------------------------------------------------------------------------------
// StatefulTruePeakLimiter

StatefulTruePeakLimiter::StatefulTruePeakLimiter(double ceiling, double sample_rate, double release_ms, long oversample,
                                                 bool accurate_detection) {
    if (!(ceiling > 0.0 && ceiling <= 1.0)) throw ValueError("ceiling must be in (0, 1]");
    check_rate(sample_rate);
    if (oversample < 1) throw ValueError("oversample must be positive");
    target_ceiling_ = 0.99 * ceiling;
    factor_ = static_cast<std::size_t>(oversample);
    lookahead_ = std::max<std::size_t>(1, frames_of(0.003, sample_rate, "sample_rate"));
    history_max_ = std::max<std::size_t>(accurate_detection ? detail::kFineContext : 8, 4 * factor_);
    // Fine readings where they can change a gain, as in the whole-buffer passes.
    if (accurate_detection) fine_above_ = target_ceiling_ * std::pow(10.0, -kGateDb / 20.0);
    const std::size_t release = std::max<std::size_t>(1, frames_of(release_ms * 0.001, sample_rate, "release_ms"));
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
                                             std::vector<AudioBuffer>& outs) {
    take(block);
    render_scaled(false, scales, outs);
}

void StatefulTruePeakLimiter::flush_scaled(const std::vector<double>& scales, std::vector<AudioBuffer>& outs) {
    outs.resize(scales.size());
    if (flushed_ || !started_) {
        flushed_ = true;
        for (auto& out : outs) out.reshape(0, channels_);
        return;
    }
    flushed_ = true;
    render_scaled(true, scales, outs);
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

void StatefulTruePeakLimiter::render_scaled(bool final, const std::vector<double>& scales,
                                            std::vector<AudioBuffer>& outs) {
    if (scaled_gains_.empty()) scaled_gains_.assign(scales.size(), 1.0);
    assert(scaled_gains_.size() == scales.size());
    outs.resize(scales.size());
    double loudest = 0.0;
    for (double k : scales) loudest = std::max(loudest, std::abs(k));
    const std::size_t count = detect(final, loudest);
    // Each scale has its own gain and output: the limiters do not depend on one another.
    parallel_for(scales.size(), [&](std::size_t k) { apply(0, count, scales[k], scaled_gains_[k], outs[k]); });
    advance(count);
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
