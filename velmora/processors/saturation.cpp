#include "velmora/processors/saturation.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/fresh_memory.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/core/target_clones.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/butter.hpp"
#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/sos.hpp"
#include "velmora/processors/biquad_cascade.hpp"
#include "velmora/processors/compressor.hpp"
#include "velmora/processors/dc.hpp"
#include "velmora/processors/eq.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <type_traits>

namespace velmora::processors {

namespace {

constexpr double kTapeBias = 0.3;  // _TAPE_BIAS
constexpr double kTubeBeta = 0.3;  // _TUBE_BETA
constexpr double kConsoleK = 1.4;  // _CONSOLE_K
constexpr double kConsolePreFreq = 200.0;
constexpr double kConsolePreGainDb = 4.0;
constexpr std::size_t kLutN = 4096;
constexpr double kLutXMin = -5.0;
constexpr double kLutXMax = 5.0;
constexpr double kTubeLutDx = (kLutXMax - kLutXMin) / static_cast<double>(kLutN - 1);

enum Curve { Tape = 0, Tube = 1, Transistor = 2, Clean = 3, Console = 4 };

// ln(cosh(y)) without overflow for large |y|.
inline double log_cosh(double y) {
    const double a = std::abs(y);
    if (a < 20.0) return std::log(std::cosh(y));
    return a + std::log1p(std::exp(-2.0 * a)) - std::numbers::ln2;
}

inline double tube_f(double x) { return std::tanh(x) / (1.0 + kTubeBeta * std::exp(-x)); }

// Cumulative trapezoid of the tube curve over 4096 points from -5 to 5, F(-5) = 0.
const std::array<double, kLutN>& tube_lut() {
    static const std::array<double, kLutN> lut = [] {
        std::array<double, kLutN> xs{}, f{};
        // Equally spaced, both ends included exactly.
        for (std::size_t k = 0; k + 1 < kLutN; ++k) xs[k] = static_cast<double>(k) * kTubeLutDx + kLutXMin;
        xs[kLutN - 1] = kLutXMax;
        f[0] = 0.0;
        for (std::size_t k = 1; k < kLutN; ++k)
            f[k] = f[k - 1] + (xs[k] - xs[k - 1]) * (tube_f(xs[k - 1]) + tube_f(xs[k])) / 2.0;
        return f;
    }();
    return lut;
}

// Tube antiderivative by linear interpolation in the table; x is held to the table's range.
inline double tube_F(double x, const std::array<double, kLutN>& lut) {
    if (!(x > kLutXMin)) return lut[0];  // NaN too: its step still comes out NaN
    if (x >= kLutXMax) return lut[kLutN - 1];
    const double p = (x - kLutXMin) / kTubeLutDx;
    const std::size_t i = static_cast<std::size_t>(p);
    if (i >= kLutN - 1) return lut[kLutN - 1];
    return lut[i] + (p - static_cast<double>(i)) * (lut[i + 1] - lut[i]);
}

inline double curve_f(Curve c, double x) {
    switch (c) {
        case Tape:
            return std::tanh(x + kTapeBias) - std::tanh(kTapeBias);
        case Tube:
            return tube_f(x);
        case Transistor:
            return x / (1.0 + std::abs(x));
        case Clean:
            return std::tanh(x);
        case Console:
            return x >= 0.0 ? std::tanh(x) : std::tanh(kConsoleK * x) / kConsoleK;
    }
    return x;
}

inline double curve_F(Curve c, double x, const std::array<double, kLutN>& lut) {
    switch (c) {
        case Tape:
            return log_cosh(x + kTapeBias) - std::tanh(kTapeBias) * x;
        case Tube:
            return tube_F(x, lut);
        case Transistor:
            return std::abs(x) - std::log1p(std::abs(x));
        case Clean:
            return log_cosh(x);
        case Console:
            return x >= 0.0 ? log_cosh(x) : log_cosh(kConsoleK * x) / (kConsoleK * kConsoleK);
    }
    return x;
}

// One channel through one curve with first-order antiderivative anti-aliasing, in place: n
// samples `stride` apart. `before` is the input sample just before the first one; without it
// the first sample goes through the curve itself.
void adaa_run(double* x, std::size_t n, std::size_t stride, Curve c, std::optional<double> before) {
    if (n == 0) return;
    const auto& lut = tube_lut();
    std::size_t i = 0;
    double prev_x = 0.0;
    if (before) {
        prev_x = *before;
    } else {
        prev_x = x[0];
        x[0] = curve_f(c, prev_x);
        i = 1;
    }
    double prev_F = curve_F(c, prev_x, lut);
    for (; i < n; ++i) {
        const double xi = x[i * stride];
        const double Fi = curve_F(c, xi, lut);
        const double d = xi - prev_x;
        x[i * stride] = std::abs(d) > 1e-7 ? (Fi - prev_F) / d : curve_f(c, xi);
        prev_x = xi;
        prev_F = Fi;
    }
}

// Frames per stretch of the loops below that run on the worker pool.
constexpr FrameCount kStretchFrames = 32768;

// Every sample of x multiplied by `by`, in stretches on the worker pool.
void scale_on_pool(AudioBuffer& x, double by) {
    double* v = x.data();
    parallel_for_stretches(x.samples().size(), kStretchFrames * 2, [v, by](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) v[i] *= by;
    });
}

// The drive `g` and then the curve over every channel of x, in place. Each output sample
// depends only on its own input and the one before it, so the track is worked in stretches of
// frames on the worker pool; a stretch takes the driven sample before it from a copy made
// before any stretch writes. The values are those of driving the whole track, then running
// each channel through the curve from its start.
void drive_and_shape(AudioBuffer& x, double g, Curve c) {
    const FrameCount n = x.frames();
    const ChannelCount ch = x.channels();
    if (n == 0 || ch == 0) return;
    const std::size_t stretches = (n + kStretchFrames - 1) / kStretchFrames;
    std::vector<double> before(stretches * ch);
    for (std::size_t s = 1; s < stretches; ++s)
        for (ChannelCount k = 0; k < ch; ++k) before[s * ch + k] = x(s * kStretchFrames - 1, k) * g;
    tube_lut();  // built once, before the tasks
    parallel_for(stretches, [&](std::size_t s) {
        const FrameCount begin = s * kStretchFrames, len = std::min(n, begin + kStretchFrames) - begin;
        double* first = x.data() + begin * ch;
        for (std::size_t i = 0; i < len * ch; ++i) first[i] *= g;
        for (ChannelCount k = 0; k < ch; ++k)
            adaa_run(first + k, len, ch, c, s == 0 ? std::nullopt : std::optional<double>(before[s * ch + k]));
    });
}

double rms(const AudioBuffer& a) {
    if (a.samples().empty()) return 0.0;
    double sum = 0.0;
    for (double v : a.samples()) sum += v * v;
    return std::sqrt(sum / static_cast<double>(a.samples().size()));
}

void check_rate(double sample_rate) {
    if (!(sample_rate > 0.0) || !std::isfinite(sample_rate) || sample_rate > 1e9)
        throw ValueError("sample_rate must be positive");
}

}  // namespace

int saturation_curve_id(const std::string& sat_type) {
    static const char* const names[] = {"tape", "tube", "transistor", "clean", "console"};
    for (int i = 0; i < 5; ++i)
        if (sat_type == names[i]) return i;
    throw ValueError("unknown saturation type " + numfmt::literal(sat_type) +
                     "; expected one of 'tape', 'tube', 'transistor', 'clean', 'console'");
}

namespace {

// Sample rates reach the filters as whole numbers of hertz; check_rate has vetted the value.
int whole_rate(double sr) { return static_cast<int>(std::lround(sr)); }

}  // namespace

namespace detail {

template <typename T>
AudioBuffer saturate_level_matched(const Frames<T>& audio, double drive, const std::string& sat_type,
                                   std::optional<double> sr) {
    return saturate_level_matched(audio.template as<double>(), drive, sat_type, sr);
}

template AudioBuffer saturate_level_matched(const Frames<float>&, double, const std::string&, std::optional<double>);
template AudioBuffer saturate_level_matched(const Frames<double>&, double, const std::string&, std::optional<double>);

}  // namespace detail

template <typename T>
AudioBuffer saturate(const Frames<T>& audio, double drive, const std::string& sat_type, std::optional<double> sr) {
    AudioBuffer x = detail::saturate_level_matched(audio, drive, sat_type, sr);
    if (!(drive > 0.0) || !sr) return x;
    // The asymmetric curves leave an offset; the blocker removes it.
    return dc_block(x, whole_rate(*sr), 5.0);
}

template AudioBuffer saturate(const Frames<float>&, double, const std::string&, std::optional<double>);
template AudioBuffer saturate(const Frames<double>&, double, const std::string&, std::optional<double>);

namespace detail {

AudioBuffer saturate_level_matched(AudioBuffer&& audio, double drive, const std::string& sat_type,
                                   std::optional<double> sr) {
    AudioBuffer x(std::move(audio));
    if (!(drive > 0.0)) return x;
    const Curve curve = static_cast<Curve>(saturation_curve_id(sat_type));
    if (curve == Console && !sr) throw ValueError("console saturation requires sr (for pre/de-emphasis)");
    if (sr) check_rate(*sr);
    // The level is matched to the input as given (before pre-emphasis and drive), so it is
    // taken before the buffer changes.
    const double rms_in = rms(x);
    if (curve == Console) x = low_shelf(std::move(x), whole_rate(*sr), kConsolePreFreq, kConsolePreGainDb);
    drive_and_shape(x, 1.0 + drive, curve);
    if (curve == Console) x = low_shelf(std::move(x), whole_rate(*sr), kConsolePreFreq, -kConsolePreGainDb);
    const double rms_out = rms(x);
    if (rms_in > 1e-12 && rms_out > 1e-12) scale_on_pool(x, rms_in / rms_out);
    return x;
}

}  // namespace detail

AudioBuffer saturate(AudioBuffer&& audio, double drive, const std::string& sat_type, std::optional<double> sr) {
    AudioBuffer x = detail::saturate_level_matched(std::move(audio), drive, sat_type, sr);
    if (!(drive > 0.0) || !sr) return x;
    // The asymmetric curves leave an offset; the blocker removes it.
    return dc_block(std::move(x), whole_rate(*sr), 5.0);
}

template <typename T>
AudioBuffer parallel_mid_saturate(const Frames<T>& audio, double sample_rate, double drive, double mix,
                                  const std::string& sat_type) {
    AudioBuffer in = audio.template as<double>();
    parallel_mid_saturate_inplace(in, sample_rate, drive, mix, sat_type);
    return in;
}

void parallel_mid_saturate_inplace(AudioBuffer& audio, double sample_rate, double drive, double mix,
                                   const std::string& sat_type) {
    check_rate(sample_rate);
    const auto band_sos = dsp::butter_bandpass(2, 200.0, 2000.0, sample_rate);
    // The band is the one copy of the track: filtered, saturated and level-matched in place.
    AudioBuffer band(audio.frames(), audio.channels(), zeros_on_pool<double>(audio.samples().size()));
    std::copy(audio.samples().begin(), audio.samples().end(), band.samples().begin());
    BiquadCascade(band_sos, band.channels()).process(band.data(), band.frames());
    band = saturate(std::move(band), drive, sat_type, sample_rate);
    double* x = audio.data();
    const double* sat = band.data();
    parallel_for_stretches(audio.samples().size(), kStretchFrames * 2,
                           [x, sat, mix](std::size_t begin, std::size_t end) {
                               for (std::size_t i = begin; i < end; ++i) x[i] += mix * sat[i];
                           });
}

template AudioBuffer parallel_mid_saturate(const Frames<float>&, double, double, double, const std::string&);
template AudioBuffer parallel_mid_saturate(const Frames<double>&, double, double, double, const std::string&);

// ---------------------------------------------------------------------------------------
// Density push

DensityWetChannel::DensityWetChannel(double sample_rate, double wet, ChannelCount channel, ChannelCount channels)
    : rate_(sample_rate), wet_(wet), channel_(channel), channels_(channels) {
    settings_.threshold_db = -22.0;
    settings_.ratio = 6.0;
    settings_.attack_ms = 5.0;
    settings_.release_ms = 120.0;
    settings_.knee_db = 6.0;
    settings_.sc_hpf_hz = 100.0;
    settings_.makeup_db = 0.0;
}

void DensityWetChannel::process(double* data, FrameCount frames) {
    // The channel is compressed in a small copy, then added back.
    comp_.resize(frames);
    for (FrameCount f = 0; f < frames; ++f) comp_[f] = data[f * channels_ + channel_];
    detail::compress_block(comp_.data(), frames, 1, rate_, settings_, state_, first_);
    for (FrameCount f = 0; f < frames; ++f) data[f * channels_ + channel_] += wet_ * comp_[f];
    first_ = false;
}

namespace {

// Wet branch: each channel compressed by itself, added to the full dry signal. Channels are
// independent (dual mono): each is one task of the worker pool, a block at a time.
void parallel_compress(AudioBuffer& x, double sample_rate, double wet) {
    if (!(wet > 0.0)) return;
    constexpr FrameCount kBlock = 65536;
    parallel_for(x.channels(), [&](std::size_t c) {
        DensityWetChannel channel(sample_rate, wet, c, x.channels());
        for (FrameCount a = 0; a < x.frames(); a += kBlock)
            channel.process(x.data() + a * x.channels(), std::min(x.frames(), a + kBlock) - a);
    });
}

// u <- shape(u * drive) / drive over an oversampled stretch, shape(v) = v - v^3/3 for
// |v| <= 1, else +-2/3 (-2/3 for NaN, as the comparison says). Written without a branch so
// that it vectorises; the arithmetic per sample is the same either way.
VELMORA_TARGET_CLONES("avx512f", "avx2", "default") void cubic_shape(double* u, std::size_t n, double drive) {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = u[i] * drive;
        const double inside = v - v * v * v / 3.0;
        const double outside = v > 0.0 ? 0.6666666666666666 : -0.6666666666666666;
        u[i] = (std::abs(v) <= 1.0 ? inside : outside) / drive;
    }
}

// The clipper tells its progress a chunk of this many frames at a time.
std::size_t clip_progress_chunk(double sample_rate) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(10.0 * sample_rate));
}

// The progress told once chunk k (of `chunk` frames, of n) has been clipped.
double clip_progress(std::size_t k, std::size_t chunk, std::size_t n) {
    const std::size_t end = std::min(n, (k + 1) * chunk);
    return std::min(0.95, static_cast<double>(end) / static_cast<double>(n) * 0.95);
}

// Original frames around a region of the clipper, per channel.
struct ClipEdges {
    std::vector<std::vector<double>> left, right;
};

// The original frames around the region [start, end) of a span of n frames whose frame f of
// channel c is original(f, c): up to `context` before the region and after it, per channel.
template <typename Original>
ClipEdges clip_edges(const Original& original, ChannelCount ch, std::size_t n, std::size_t start, std::size_t end,
                     std::size_t context) {
    ClipEdges e;
    const std::size_t ls = start - std::min(context, start), re = std::min(n, end + context);
    e.left.resize(ch);
    e.right.resize(ch);
    for (ChannelCount c = 0; c < ch; ++c) {
        for (std::size_t f = ls; f < start; ++f) e.left[c].push_back(original(f, c));
        for (std::size_t f = end; f < re; ++f) e.right[c].push_back(original(f, c));
    }
    return e;
}

// Clips frames [start, end) of x (interleaved, `ch` wide) in place, a piece at a time; `edges`
// holds the original frames around the region (clip_edges). Each piece is interpolated with the
// original frames within `context` on both sides, so the filters neither start nor end on
// invented zeros inside the track, and what they add is cut off again; the oversampled scratch
// holds one piece. The region overwrites only its own frames, in order, keeping each piece's
// last originals for the next piece's left context.
void clip_region(double* x, ChannelCount ch, std::size_t start, std::size_t end, ClipEdges edges, double drive,
                 std::size_t oversample, std::size_t context) {
    constexpr std::size_t kPiece = 16384;
    thread_local std::vector<double> column, up, down;      // scratch reused by every piece
    std::vector<std::vector<double>>& before = edges.left;  // original frames before the piece
    const std::vector<std::vector<double>>& after = edges.right;
    for (std::size_t ps = start; ps < end; ps += kPiece) {
        const std::size_t pe = std::min(end, ps + kPiece);
        for (ChannelCount c = 0; c < ch; ++c) {
            std::vector<double>& left = before[c];
            column.assign(left.begin(), left.end());
            for (std::size_t f = ps; f < end && f < pe + context; ++f) column.push_back(x[f * ch + c]);
            for (std::size_t i = 0; pe + context > end + i && i < after[c].size(); ++i) column.push_back(after[c][i]);
            const std::size_t offset = left.size();
            // Keep the last original frames of this piece for the next one.
            const std::size_t keep = std::min(context, offset + (pe - ps));
            left.assign(column.begin() + static_cast<long>(offset + (pe - ps) - keep),
                        column.begin() + static_cast<long>(offset + (pe - ps)));
            dsp::upsample_poly(column, oversample, up);
            cubic_shape(up.data(), up.size(), drive);
            // Only the piece's own frames come back down; the context is cut off anyway.
            const dsp::PolyphaseResampler<double> decimate(up.size(), 1, oversample);
            down.resize(pe - ps);
            decimate.compute(up.data(), offset, offset + (pe - ps), down.data());
            for (std::size_t f = ps; f < pe; ++f) x[f * ch + c] = down[f - ps];
        }
    }
}

}  // namespace

namespace detail {

void cubic_clip_chunks(AudioBuffer& x, double drive, std::size_t oversample, std::size_t chunk_frames,
                       std::size_t context_frames, const ProgressFraction& on_progress) {
    const std::size_t n = x.frames();
    const ChannelCount ch = x.channels();
    if (on_progress) on_progress(0.0);
    // Chunks run side by side on the worker pool, each as one region: the original frames a
    // chunk reads beyond its own ends (its neighbours', which they may overwrite at the same
    // time) are copied before any chunk starts, so each piece sees exactly the samples a single
    // pass sees. Progress is told from the calling thread, chunk by chunk in order, after each
    // group of chunks.
    constexpr std::size_t kChunksPerGroup = 8;
    const std::size_t chunks = (n + chunk_frames - 1) / chunk_frames;
    std::vector<ClipEdges> edges(chunks);
    const auto original = [&x](std::size_t f, ChannelCount c) { return x(f, c); };
    for (std::size_t k = 0; k < chunks; ++k)
        edges[k] = clip_edges(original, ch, n, k * chunk_frames, std::min(n, (k + 1) * chunk_frames), context_frames);
    for (std::size_t g = 0; g < chunks; g += kChunksPerGroup) {
        const std::size_t count = std::min(kChunksPerGroup, chunks - g);
        parallel_for(count, [&](std::size_t i) {
            const std::size_t k = g + i;
            clip_region(x.data(), ch, k * chunk_frames, std::min(n, (k + 1) * chunk_frames), std::move(edges[k]), drive,
                        oversample, context_frames);
        });
        if (on_progress)
            for (std::size_t k = g; k < g + count; ++k) on_progress(clip_progress(k, chunk_frames, n));
    }
}

}  // namespace detail

namespace {

// The clipper's drive as a gain and its make-up: the cubic's slope at 0 is 1 - D^2/3 after
// the drive, which the make-up undoes for small signals.
struct ClipGains {
    double drive, makeup;
};
ClipGains clip_gains(double drive_db) {
    const double d = std::pow(10.0, drive_db / 20.0);
    const double denom = d - d * d * d / 3.0;
    return {d, denom > 1e-9 ? d / denom : 1.0};
}

// The make-up over samples [begin, end) of v, the largest magnitude of the result (NaN never
// replaces it, as with std::max).
double makeup_and_peak(double* v, std::size_t begin, std::size_t end, bool clipped, double makeup) {
    double peak = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        if (clipped) v[i] *= makeup;
        peak = std::max(peak, std::abs(v[i]));
    }
    return peak;
}

// The ceiling from the peak of x: scaled down to it when above, every sample then clamped to it.
void ceiling_inplace(AudioBuffer& x, double peak, double ceiling_db) {
    const double c = std::pow(10.0, ceiling_db / 20.0);
    const bool scaled = peak > c;
    const double k = scaled ? c / peak : 1.0;
    double* v = x.data();
    parallel_for_stretches(x.samples().size(), kStretchFrames * 2, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (scaled) v[i] *= k;
            v[i] = std::clamp(v[i], -c, c);
        }
    });
}

// The density push after its wet branch: drive into the clipper, make-up and ceiling, on x in place.
void clip_and_ceiling(AudioBuffer& x, double sample_rate, double drive_db, double ceiling_db, long oversample,
                      const ProgressFraction& on_progress) {
    // The make-up (after the clipper) and the peak in one pass, then the ceiling, each in
    // stretches on the worker pool; the stretches' peaks are combined after (a maximum, exact).
    const bool clipped = drive_db > 0.0 && x.frames() > 0;
    const ClipGains gains = clip_gains(drive_db);
    if (clipped)
        detail::cubic_clip_chunks(x, gains.drive, static_cast<std::size_t>(oversample),
                                  clip_progress_chunk(sample_rate), detail::kClipContextFrames, on_progress);
    double* v = x.data();
    const std::size_t samples = x.samples().size();
    const std::size_t stretch = kStretchFrames * 2;
    std::vector<double> peaks((samples + stretch - 1) / stretch, 0.0);
    parallel_for_stretches(samples, stretch, [&](std::size_t begin, std::size_t end) {
        peaks[begin / stretch] = makeup_and_peak(v, begin, end, clipped, gains.makeup);
    });
    double peak = 0.0;
    for (double p : peaks) peak = std::max(peak, p);
    ceiling_inplace(x, peak, ceiling_db);
    if (on_progress) on_progress(1.0);
}

// The whole density push on x in place, settings checked first.
void density_push_inplace(AudioBuffer& x, double sample_rate, double density, double drive_db, double ceiling_db,
                          long oversample, const ProgressFraction& on_progress) {
    check_rate(sample_rate);
    if (oversample < 1) throw ValueError("oversample must be positive");
    parallel_compress(x, sample_rate, density);
    clip_and_ceiling(x, sample_rate, drive_db, ceiling_db, oversample, on_progress);
}

}  // namespace

DensityClip::DensityClip(double sample_rate, ChannelCount channels, double drive_db, long oversample)
    : channels_(channels), before_(channels) {
    check_rate(sample_rate);
    if (oversample < 1) throw ValueError("oversample must be positive");
    const ClipGains gains = clip_gains(drive_db);
    drive_ = gains.drive;
    makeup_ = gains.makeup;
    oversample_ = static_cast<std::size_t>(oversample);
}

void DensityClip::process(double* data, FrameCount frames) {
    if (held_) clip_held(data, frames);
    held_ = data;
    held_frames_ = frames;
}

void DensityClip::finish() {
    if (held_) clip_held(nullptr, 0);
    held_ = nullptr;
    held_frames_ = 0;
}

// The held chunk in regions side by side on the pool, each with the original frames around it:
// those before the chunk kept from the chunk before, those after it read from the next chunk
// (none at the track's end), the rest from the chunk itself before any region writes.
void DensityClip::clip_held(const double* after, FrameCount after_frames) {
    constexpr std::size_t kRegion = 16384;
    constexpr std::size_t context = detail::kClipContextFrames;
    const ChannelCount ch = channels_;
    const FrameCount n = held_frames_;
    double* x = held_;
    const std::size_t lead = before_.empty() ? 0 : before_[0].size();
    // Original frame f of the span from `lead` frames before the chunk to the end of `after`.
    auto original = [&](std::size_t f, ChannelCount c) {
        if (f < lead) return before_[c][f];
        f -= lead;
        return f < n ? x[f * ch + c] : after[(f - n) * ch + c];
    };
    const std::size_t span = lead + n + std::min(context, after_frames);
    const std::size_t regions = (n + kRegion - 1) / kRegion;
    std::vector<ClipEdges> edges(regions);
    for (std::size_t r = 0; r < regions; ++r)
        edges[r] = clip_edges(original, ch, span, lead + r * kRegion, lead + std::min(n, (r + 1) * kRegion), context);
    // The originals before the next chunk: the last `context` of those before this one and its own.
    const std::size_t keep_from = lead + n - std::min(context, lead + n);
    std::vector<std::vector<double>> next_before(ch);
    for (ChannelCount c = 0; c < ch; ++c)
        for (std::size_t f = keep_from; f < lead + n; ++f) next_before[c].push_back(original(f, c));
    std::vector<double> peaks(regions, 0.0);
    parallel_for(regions, [&](std::size_t r) {
        const std::size_t start = r * kRegion, end = std::min(n, (r + 1) * kRegion);
        clip_region(x, ch, start, end, std::move(edges[r]), drive_, oversample_, context);
        peaks[r] = makeup_and_peak(x, start * ch, end * ch, true, makeup_);
    });
    for (double p : peaks) peak_ = std::max(peak_, p);
    before_ = std::move(next_before);
}

void density_push_ceiling_after(AudioBuffer& x, double sample_rate, const DensityClip& clip, double ceiling_db,
                                const ProgressFraction& on_progress) {
    if (on_progress) {
        on_progress(0.0);
        const std::size_t n = x.frames(), chunk = clip_progress_chunk(sample_rate);
        for (std::size_t k = 0; k * chunk < n; ++k) on_progress(clip_progress(k, chunk, n));
    }
    ceiling_inplace(x, clip.peak(), ceiling_db);
    if (on_progress) on_progress(1.0);
}

void density_push_clip_and_ceiling(AudioBuffer& x, double sample_rate, double drive_db, double ceiling_db,
                                   long oversample, const ProgressFraction& on_progress) {
    check_rate(sample_rate);
    if (oversample < 1) throw ValueError("oversample must be positive");
    clip_and_ceiling(x, sample_rate, drive_db, ceiling_db, oversample, on_progress);
}

template <typename T>
Frames<T> apply_density_push(const Frames<T>& audio, double sample_rate, double density, double drive_db,
                             double ceiling_db, long oversample, const ProgressFraction& on_progress) {
    check_rate(sample_rate);
    if (oversample < 1) throw ValueError("oversample must be positive");
    AudioBuffer x = audio.template as<double>();
    density_push_inplace(x, sample_rate, density, drive_db, ceiling_db, oversample, on_progress);
    if constexpr (std::is_same_v<T, double>)
        return x;
    else
        return x.template as<T>();
}

template Frames<float> apply_density_push(const Frames<float>&, double, double, double, double, long,
                                          const ProgressFraction&);
template Frames<double> apply_density_push(const Frames<double>&, double, double, double, double, long,
                                           const ProgressFraction&);

template <typename T>
std::vector<T> apply_density_push(const std::vector<T>& mono, double sample_rate, double density, double drive_db,
                                  double ceiling_db, long oversample, const ProgressFraction& on_progress) {
    const Frames<T> one(mono.size(), 1, mono);
    return apply_density_push(one, sample_rate, density, drive_db, ceiling_db, oversample, on_progress).samples();
}

template std::vector<float> apply_density_push(const std::vector<float>&, double, double, double, double, long,
                                               const ProgressFraction&);
template std::vector<double> apply_density_push(const std::vector<double>&, double, double, double, double, long,
                                                const ProgressFraction&);

}  // namespace velmora::processors
