#include "velmora/processors/compressor.hpp"

#include "velmora/core/errors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace velmora::processors {

namespace {

// Everything the loop needs, fixed before the first sample.
struct Plan {
    double rate = 44100.0;
    double ratio = 2.0;
    double threshold_db = -18.0;
    double knee_db = 6.0;
    double release_ms = 100.0;
    double pd_factor = 1.5;
    double attack_coeff = 0.0;
    double makeup = 1.0;  // M, linear
    // Side-chain magnitudes below this have a target of exactly 0 dB, so their level needs no
    // logarithm (0 when no magnitude can be told apart that way).
    double quiet_below = 0.0;
    // Side-chain high-pass, one second-order Butterworth section.
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

void check_rate(double sample_rate) {
    if (!(sample_rate > 0.0) || !std::isfinite(sample_rate) || sample_rate > 1e9)
        throw ValueError("sample_rate must be positive");
}

Plan plan_for(double rate, const CompressorSettings& s) {
    Plan p;
    p.rate = rate;
    p.ratio = std::clamp(s.ratio, 1.0, 20.0);
    const double attack_ms = std::clamp(s.attack_ms, 0.02, 30.0);
    p.release_ms = std::clamp(s.release_ms, 50.0, 1200.0);
    p.threshold_db = s.threshold_db;
    p.knee_db = s.knee_db;
    p.pd_factor = s.pd_factor;
    p.attack_coeff = std::exp(-1.0 / (attack_ms / 1000.0 * rate));
    const double makeup_db = s.makeup_db ? *s.makeup_db : s.threshold_db * (1.0 / p.ratio - 1.0) / 2.0;
    p.makeup = std::pow(10.0, makeup_db / 20.0);
    // static_curve gives 0 for any level under the lower of the knee's two edges. A magnitude a
    // relative 1e-6 (about 9e-6 dB) under that edge's amplitude has a level under the edge
    // whatever log10's rounding; the floor level of -200 dB must lie under the edge as well.
    const double zero_edge = std::min(p.threshold_db - p.knee_db / 2.0, p.threshold_db + p.knee_db / 2.0);
    if (zero_edge > -200.0) p.quiet_below = std::pow(10.0, zero_edge / 20.0) * (1.0 - 1e-6);

    // Bilinear transform with pre-warping at the side-chain corner.
    const double f = std::max(s.sc_hpf_hz, 1.0);
    const double k = std::tan(std::numbers::pi * f / rate);
    const double sq2 = std::numbers::sqrt2;
    const double n = 1.0 / (1.0 + sq2 * k + k * k);
    p.b0 = n;
    p.b1 = -2.0 * n;
    p.b2 = n;
    p.a1 = 2.0 * (k * k - 1.0) * n;
    p.a2 = (1.0 - sq2 * k + k * k) * n;
    return p;
}

// Target reduction (dB, 0 or negative) for a detector level of `level_db`.
inline double static_curve(double level_db, const Plan& p) {
    const double slope = 1.0 / p.ratio - 1.0;
    const double lower = p.threshold_db - p.knee_db / 2.0;
    if (p.knee_db > 0.0 && level_db > lower && level_db < p.threshold_db + p.knee_db / 2.0) {
        const double d = level_db - lower;
        return slope * d * d / (2.0 * p.knee_db);
    }
    if (level_db >= p.threshold_db + p.knee_db / 2.0) return (level_db - p.threshold_db) * slope;
    return 0.0;
}

// One detector and its ballistics, sample by sample: the loop's state between samples.
class Chain {
public:
    Chain(const Plan& p, const detail::CompressorState& st) : p_(p), env_(st.envelope_db), w1_(st.w1), w2_(st.w2) {}

    // The gain (make-up included) for detector input `det`.
    double step(double det) {
        const Plan& p = p_;
        // The release coefficient depends on env alone, so it is made before the level is
        // known and the two overlap instead of the coefficient waiting for the attack test. A
        // quiet stretch holds env at exactly 0, so the last value is kept while env repeats.
        if (!(env_ == release_env_)) {
            release_env_ = env_;
            const double release_ms = p.release_ms * (1.0 + p.pd_factor * std::abs(env_));
            release_coeff_ = std::exp(-1.0 / (release_ms / 1000.0 * p.rate));
        }
        // 2. Side-chain high-pass, direct form II.
        const double w = det - p.a1 * w1_ - p.a2 * w2_;
        const double y = p.b0 * w + p.b1 * w1_ + p.b2 * w2_;
        w2_ = w1_;
        w1_ = w;
        // 3.-4. Level and target.
        const double ay = std::abs(y);
        double target = 0.0;  // what static_curve gives for every level under the knee
        if (!(ay < p.quiet_below)) {
            const double level = ay < 1e-10 ? -200.0 : 20.0 * std::log10(ay);
            target = static_curve(level, p);
        }
        // 5.-6. Ballistics: program-dependent release.
        const double coeff = target < env_ ? p.attack_coeff : release_coeff_;
        env_ = coeff * env_ + (1.0 - coeff) * target;
        // 7. One gain for every channel; it depends on env alone, as the release does.
        if (!(env_ == gain_env_)) {
            gain_env_ = env_;
            env_gain_ = std::pow(10.0, env_ / 20.0);
        }
        return env_gain_ * p.makeup;
    }

    void save(detail::CompressorState& st) const {
        st.envelope_db = env_;
        st.w1 = w1_;
        st.w2 = w2_;
    }

private:
    const Plan& p_;
    double env_, w1_, w2_;
    double release_env_ = std::numeric_limits<double>::quiet_NaN(), release_coeff_ = 0.0;
    double gain_env_ = std::numeric_limits<double>::quiet_NaN(), env_gain_ = 0.0;
};

// 1. Detector input of frame i of x (interleaved, `channels` wide, `stride` apart): the
// loudest channel of the previous output without make-up; the input itself for the very first
// frame of the input (`first`, i == 0). `last` is the output frame before x.
inline double detector_input(const double* x, std::size_t i, std::size_t channels, std::size_t stride,
                             const std::vector<double>& last, bool first, const Plan& p) {
    double det = 0.0;
    if (first && i == 0) {
        for (std::size_t c = 0; c < channels; ++c) det = std::max(det, std::abs(x[c]));
        return det;
    }
    if (i == 0) {
        for (std::size_t c = 0; c < channels; ++c) det = std::max(det, std::abs(last[c]));
    } else {
        const double* prev = x + (i - 1) * stride;
        for (std::size_t c = 0; c < channels; ++c) det = std::max(det, std::abs(prev[c]));
    }
    // Without make-up the division is by 1 and changes nothing; it would only lengthen the
    // loop's chain from one frame to the next.
    return p.makeup == 1.0 ? det : det / p.makeup;
}

// The per-sample loop over `frames` frames of `x` (interleaved, double), in place.
// `first` marks the first chunk of the input: its first frame is detected from the input.
void run_chunk(double* x, std::size_t frames, std::size_t channels, const Plan& p, detail::CompressorState& st,
               bool first) {
    Chain chain(p, st);
    for (std::size_t i = 0; i < frames; ++i) {
        const double gain = chain.step(detector_input(x, i, channels, channels, st.last_output, first, p));
        double* frame = x + i * channels;
        for (std::size_t c = 0; c < channels; ++c) frame[c] *= gain;
    }
    chain.save(st);
    if (frames > 0) st.last_output.assign(x + (frames - 1) * channels, x + frames * channels);
}

// Two mono compressors over the two channels of `x` (frames x 2), each as run_chunk on its
// channel alone: two independent serial loops in one, so that one core overlaps them.
void run_chunk_pair(double* x, std::size_t frames, const Plan& p, detail::CompressorState& left,
                    detail::CompressorState& right, bool first) {
    Chain a(p, left), b(p, right);
    for (std::size_t i = 0; i < frames; ++i) {
        const double ga = a.step(detector_input(x, i, 1, 2, left.last_output, first, p));
        const double gb = b.step(detector_input(x + 1, i, 1, 2, right.last_output, first, p));
        x[2 * i] *= ga;
        x[2 * i + 1] *= gb;
    }
    a.save(left);
    b.save(right);
    if (frames > 0) {
        left.last_output.assign(1, x[2 * (frames - 1)]);
        right.last_output.assign(1, x[2 * (frames - 1) + 1]);
    }
}

template <typename T>
Frames<T> loop_whole(const Frames<T>& audio, const Plan& p) {
    Frames<double> work = audio.template as<double>();
    detail::CompressorState st;
    run_chunk(work.data(), work.frames(), work.channels(), p, st, true);
    return work.template as<T>();
}

}  // namespace

template <typename T>
Frames<T> compress(const Frames<T>& audio, double sample_rate, const CompressorSettings& settings) {
    check_rate(sample_rate);
    const Plan p = plan_for(sample_rate, settings);
    if (p.ratio == 1.0 || audio.empty() || audio.channels() == 0) return audio;
    const std::size_t chunk = static_cast<std::size_t>(CHUNK_SECONDS * sample_rate);
    const std::size_t n = audio.frames();
    const std::size_t ch = audio.channels();
    if (chunk == 0 || n <= chunk) return loop_whole(audio, p);

    // Chunk by chunk: the double-precision working copy never exceeds one chunk.
    Frames<T> out(n, ch);
    detail::CompressorState st;
    std::vector<double> work;
    for (std::size_t start = 0; start < n; start += chunk) {
        const std::size_t len = std::min(chunk, n - start);
        work.resize(len * ch);
        const T* src = audio.data() + start * ch;
        for (std::size_t i = 0; i < len * ch; ++i) work[i] = static_cast<double>(src[i]);
        run_chunk(work.data(), len, ch, p, st, start == 0);
        T* dst = out.data() + start * ch;
        for (std::size_t i = 0; i < len * ch; ++i) dst[i] = static_cast<T>(work[i]);
    }
    return out;
}

void compress_inplace(AudioBuffer& audio, double sample_rate, const CompressorSettings& settings) {
    check_rate(sample_rate);
    const Plan p = plan_for(sample_rate, settings);
    if (p.ratio == 1.0 || audio.empty() || audio.channels() == 0) return;
    // The loop already runs in double precision, so it runs over the samples themselves.
    detail::CompressorState st;
    run_chunk(audio.data(), audio.frames(), audio.channels(), p, st, true);
}

template Frames<float> compress(const Frames<float>&, double, const CompressorSettings&);
template Frames<double> compress(const Frames<double>&, double, const CompressorSettings&);

namespace detail {

template <typename T>
Frames<T> compress_loop(const Frames<T>& audio, double sample_rate, const CompressorSettings& settings) {
    check_rate(sample_rate);
    const Plan p = plan_for(sample_rate, settings);
    if (p.ratio == 1.0 || audio.empty() || audio.channels() == 0) return audio;
    return loop_whole(audio, p);
}

void compress_block(double* x, std::size_t frames, std::size_t channels, double sample_rate,
                    const CompressorSettings& settings, CompressorState& state, bool first) {
    check_rate(sample_rate);
    const Plan p = plan_for(sample_rate, settings);
    if (p.ratio == 1.0 || frames == 0 || channels == 0) return;
    run_chunk(x, frames, channels, p, state, first);
}

void compress_block_pair(double* x, std::size_t frames, double sample_rate, const CompressorSettings& settings,
                         CompressorState& left, CompressorState& right, bool first) {
    check_rate(sample_rate);
    const Plan p = plan_for(sample_rate, settings);
    if (p.ratio == 1.0 || frames == 0) return;
    run_chunk_pair(x, frames, p, left, right, first);
}

template Frames<float> compress_loop(const Frames<float>&, double, const CompressorSettings&);
template Frames<double> compress_loop(const Frames<double>&, double, const CompressorSettings&);

}  // namespace detail

}  // namespace velmora::processors
