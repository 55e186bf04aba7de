#include "velmora/processors/compressor_gain.hpp"

#include "velmora/dsp/butter.hpp"
#include "velmora/processors/settings.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::processors {

namespace {

template <class Form>
double seconds(double ms) {
    if constexpr (Form::milliseconds_by_product)
        return ms * 0.001;
    else
        return ms / 1000.0;
}

// Second-order Butterworth high-pass at `hz` (raised to at least 1) for the side chain.
template <class Form>
dsp::Section side_chain_section(double hz, double rate) {
    if constexpr (Form::butterworth_side_chain) {
        return dsp::butter_highpass(2, std::max(1.0, hz), rate).front();
    } else {
        // Bilinear transform with pre-warping at the corner.
        const double f = std::max(hz, 1.0);
        const double k = std::tan(std::numbers::pi * f / rate);
        const double sq2 = std::numbers::sqrt2;
        const double n = 1.0 / (1.0 + sq2 * k + k * k);
        dsp::Section s;
        s.b0 = n;
        s.b1 = -2.0 * n;
        s.b2 = n;
        s.a1 = 2.0 * (k * k - 1.0) * n;
        s.a2 = (1.0 - sq2 * k + k * k) * n;
        return s;
    }
}

// Target reduction (dB, 0 or negative) for a detector level of `level_db`.
template <class Form>
inline double static_curve(double level_db, const CompressorPlan& p) {
    if (p.knee_db > 0.0 && level_db > p.knee_lower && level_db < p.knee_upper) {
        double d;
        if constexpr (Form::knee_from_threshold)
            d = level_db - p.threshold_db + p.knee_db / 2.0;
        else
            d = level_db - p.knee_lower;
        return p.slope * d * d / (2.0 * p.knee_db);
    }
    if (level_db >= p.knee_upper) return (level_db - p.threshold_db) * p.slope;
    return 0.0;
}

// The side chain and the ballistics, sample by sample: the loop's state between samples.
template <class Form>
class Chain {
public:
    Chain(const CompressorPlan& p, const detail::CompressorState& st)
        : p_(p), env_(st.envelope_db), w1_(st.w1), w2_(st.w2) {}

    // The gain (make-up included) for detector input `det`.
    double step(double det) {
        const CompressorPlan& p = p_;
        // The release coefficient depends on env alone, so it is made before the level is
        // known and the two overlap instead of the coefficient waiting for the attack test. A
        // quiet stretch holds env at exactly 0, so the last value is kept while env repeats.
        if (!(env_ == release_env_)) {
            release_env_ = env_;
            const double release_ms = p.release_ms * (1.0 + p.pd_factor * std::abs(env_));
            release_coeff_ = std::exp(-1.0 / (seconds<Form>(release_ms) * p.rate));
        }
        const dsp::Section& q = p.side_chain;
        double y;
        if constexpr (Form::butterworth_side_chain) {
            y = q.b0 * det + w1_;
            w1_ = q.b1 * det - q.a1 * y + w2_;
            w2_ = q.b2 * det - q.a2 * y;
        } else {
            const double w = det - q.a1 * w1_ - q.a2 * w2_;
            y = q.b0 * w + q.b1 * w1_ + q.b2 * w2_;
            w2_ = w1_;
            w1_ = w;
        }
        const double ay = std::abs(y);
        double target = 0.0;  // what static_curve gives for every level under the knee
        if (!(ay < p.quiet_below)) {
            const double level = ay < 1e-10 ? -200.0 : 20.0 * std::log10(ay);
            target = static_curve<Form>(level, p);
        }
        const double coeff = target < env_ ? p.attack_coeff : release_coeff_;
        env_ = coeff * env_ + (1.0 - coeff) * target;
        // One gain for every channel; it depends on env alone, as the release does.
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
    const CompressorPlan& p_;
    double env_, w1_, w2_;
    double release_env_ = std::numeric_limits<double>::quiet_NaN(), release_coeff_ = 0.0;
    double gain_env_ = std::numeric_limits<double>::quiet_NaN(), env_gain_ = 0.0;
};

// Detector input of frame i of x (interleaved, `channels` wide): the loudest channel of the
// previous output without make-up; the input itself for the very first frame of the input
// (`first`, i == 0). `last` is the output frame before x.
inline double detector_input(const double* x, std::size_t i, std::size_t channels, const std::vector<double>& last,
                             bool first, const CompressorPlan& p) {
    double det = 0.0;
    if (first && i == 0) {
        for (std::size_t c = 0; c < channels; ++c) det = std::max(det, std::abs(x[c]));
        return det;
    }
    const double* prev = i == 0 ? last.data() : x + (i - 1) * channels;
    for (std::size_t c = 0; c < channels; ++c) det = std::max(det, std::abs(prev[c]));
    // Without make-up the division is by 1 and changes nothing; it would only lengthen the
    // loop's chain from one frame to the next.
    return p.makeup == 1.0 ? det : det / p.makeup;
}

}  // namespace

template <class Form>
CompressorPlan plan_compressor(double rate, const CompressorSettings& s) {
    CompressorPlan p;
    p.rate = rate;
    p.ratio = clip(s.ratio, 1.0, 20.0);
    p.threshold_db = s.threshold_db;
    p.knee_db = s.knee_db;
    p.slope = 1.0 / p.ratio - 1.0;
    p.knee_lower = p.threshold_db - p.knee_db / 2.0;
    p.knee_upper = p.threshold_db + p.knee_db / 2.0;
    p.release_ms = clip(s.release_ms, 50.0, 1200.0);
    p.pd_factor = s.pd_factor;
    p.attack_coeff = std::exp(-1.0 / (seconds<Form>(clip(s.attack_ms, 0.02, Form::attack_max_ms)) * rate));
    p.makeup_db = s.makeup_db ? *s.makeup_db : s.threshold_db * (1.0 / p.ratio - 1.0) / 2.0;
    p.makeup = std::pow(10.0, p.makeup_db / 20.0);
    // static_curve gives 0 for any level under the lower of the knee's two edges. A magnitude a
    // relative 1e-6 (about 9e-6 dB) under that edge's amplitude has a level under the edge
    // whatever log10's rounding; the floor level of -200 dB must lie under the edge as well.
    const double zero_edge = std::min(p.knee_lower, p.knee_upper);
    if (zero_edge > -200.0) p.quiet_below = std::pow(10.0, zero_edge / 20.0) * (1.0 - 1e-6);
    p.side_chain = side_chain_section<Form>(s.sc_hpf_hz, rate);
    return p;
}

template <class Form>
void compress_frames(double* x, std::size_t frames, std::size_t channels, const CompressorPlan& p,
                     detail::CompressorState& st, bool first) {
    Chain<Form> chain(p, st);
    for (std::size_t i = 0; i < frames; ++i) {
        const double gain = chain.step(detector_input(x, i, channels, st.last_output, first, p));
        double* frame = x + i * channels;
        for (std::size_t c = 0; c < channels; ++c) frame[c] *= gain;
    }
    chain.save(st);
    if (frames > 0) st.last_output.assign(x + (frames - 1) * channels, x + frames * channels);
}

template CompressorPlan plan_compressor<WholeBufferForm>(double, const CompressorSettings&);
template CompressorPlan plan_compressor<StreamingForm>(double, const CompressorSettings&);
template void compress_frames<WholeBufferForm>(double*, std::size_t, std::size_t, const CompressorPlan&,
                                               detail::CompressorState&, bool);
template void compress_frames<StreamingForm>(double*, std::size_t, std::size_t, const CompressorPlan&,
                                             detail::CompressorState&, bool);

}  // namespace velmora::processors
