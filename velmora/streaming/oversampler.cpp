#include "velmora/streaming/oversampler.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/target_clones.hpp"
#include "velmora/dsp/window.hpp"

#include <algorithm>

namespace velmora {

namespace {

// acc[i] += c x[stride i] for i in [0, count): one tap over a run of outputs, so that the loop
// runs over outputs and vectorises.
VELMORA_TARGET_CLONES("avx2", "default")
void tap_over(double* acc, std::size_t count, double c, const double* x, std::size_t stride) {
    if (stride == 1) {
        for (std::size_t i = 0; i < count; ++i) acc[i] += c * x[i];
    } else {
        for (std::size_t i = 0; i < count; ++i) acc[i] += c * x[2 * i];
    }
}

// One FIR pass over the n values of `in` with its carried history (taps - 1 values, newest
// last) into `out` (n values, or n / 2 with `even_only`). With `zero_stuffed`, every odd
// position of `in` is a stuffed zero and is skipped; with `even_only`, only even output
// positions are computed (the others would be dropped). The history is left holding the last
// taps - 1 inputs. Each output sums its taps in ascending order from 0.0; the outputs of one
// parity go together, tap by tap. `ext` and `acc` are scratch.
void fir(const std::vector<double>& h, const double* in, std::size_t n, std::vector<double>& history, bool zero_stuffed,
         bool even_only, std::vector<double>& ext, std::vector<double>& acc, double* out) {
    const std::size_t t = h.size();
    ext.resize(history.size() + n);
    std::copy(history.begin(), history.end(), ext.begin());
    std::copy(in, in + n, ext.begin() + static_cast<std::ptrdiff_t>(history.size()));
    // Outputs m = parity, parity + stride, ...: with stuffed zeros, position m - j holds a
    // sample only for j of m's parity.
    const std::size_t stride = zero_stuffed || even_only ? 2 : 1;
    for (std::size_t parity = 0; parity < stride; ++parity) {
        if (even_only && parity == 1) continue;
        const std::size_t count = n > parity ? (n - parity + stride - 1) / stride : 0;
        acc.assign(count, 0.0);
        const std::size_t j0 = zero_stuffed ? parity : 0;
        const std::size_t step = zero_stuffed ? 2 : 1;
        for (std::size_t j = j0; j < t; j += step)
            tap_over(acc.data(), count, h[j], ext.data() + (t - 1) + parity - j, stride);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t m = parity + stride * i;
            out[even_only ? m / 2 : m] = acc[i];
        }
    }
    std::copy(ext.end() - static_cast<std::ptrdiff_t>(t - 1), ext.end(), history.begin());
}

}  // namespace

StatefulOversampler::StatefulOversampler(ChannelCount channels, std::size_t factor, std::size_t taps)
    : channels_(channels), factor_(factor) {
    if (channels == 0) throw ValueError("channels must be positive");
    if (factor != 1 && factor != 2 && factor != 4 && factor != 8)
        throw ValueError("factor must be one of 1, 2, 4, or 8");
    if (taps < 3 || taps % 2 == 0) throw ValueError("taps must be an odd integer greater than one");
    stages_ = factor == 1 ? 0 : factor == 2 ? 1 : factor == 4 ? 2 : 3;
    taps_ = dsp::firwin_lowpass(taps, 0.5, 8.0);
    doubled_.resize(taps_.size());
    for (std::size_t j = 0; j < taps_.size(); ++j) doubled_[j] = taps_[j] * 2.0;
    reset();
}

void StatefulOversampler::reset() {
    const std::vector<double> zeros(taps_.size() - 1, 0.0);
    up_history_.assign(stages_ * channels_, zeros);
    down_history_.assign(stages_ * channels_, zeros);
}

void StatefulOversampler::check(const AudioBuffer& block) const {
    if (block.channels() != channels_) throw ValueError("audio block must have shape (frames, channels)");
}

AudioBuffer StatefulOversampler::upsample(const AudioBuffer& block) {
    AudioBuffer out;
    upsample(block, out);
    return out;
}

void StatefulOversampler::upsample(const AudioBuffer& block, AudioBuffer& out) {
    check(block);
    const std::size_t n = block.frames();
    out.reshape(n * factor_, channels_);
    for (ChannelCount c = 0; c < channels_; ++c) {
        x_.resize(n);
        for (std::size_t f = 0; f < n; ++f) x_[f] = block(f, c);
        for (std::size_t s = 0; s < stages_; ++s) {
            const std::size_t len = x_.size();
            stuffed_.assign(len * 2, 0.0);
            for (std::size_t k = 0; k < len; ++k) stuffed_[2 * k] = x_[k];
            y_.resize(len * 2);
            fir(doubled_, stuffed_.data(), len * 2, up_history_[s * channels_ + c], true, false, ext_, acc_, y_.data());
            std::swap(x_, y_);
        }
        for (std::size_t f = 0; f < x_.size(); ++f) out(f, c) = x_[f];
    }
}

AudioBuffer StatefulOversampler::downsample(const AudioBuffer& block) {
    AudioBuffer out;
    downsample(block, out);
    return out;
}

void StatefulOversampler::downsample(const AudioBuffer& block, AudioBuffer& out) {
    check(block);
    if (block.frames() % factor_ != 0) throw ValueError("downsample input frame count must be divisible by factor");
    const std::size_t n = block.frames();
    out.reshape(n / factor_, channels_);
    for (ChannelCount c = 0; c < channels_; ++c) {
        x_.resize(n);
        for (std::size_t f = 0; f < n; ++f) x_[f] = block(f, c);
        for (std::size_t s = stages_; s-- > 0;) {
            const std::size_t len = x_.size();
            y_.resize(len / 2);
            fir(taps_, x_.data(), len, down_history_[s * channels_ + c], false, true, ext_, acc_, y_.data());
            std::swap(x_, y_);
        }
        for (std::size_t f = 0; f < x_.size(); ++f) out(f, c) = x_[f];
    }
}

SampleDelay::SampleDelay(ChannelCount channels, std::size_t delay) : channels_(channels), delay_(delay) { reset(); }

void SampleDelay::reset() { held_.assign(delay_ * channels_, 0.0); }

AudioBuffer SampleDelay::process(const AudioBuffer& block) {
    AudioBuffer out;
    process(block, out);
    return out;
}

void SampleDelay::process(const AudioBuffer& block, AudioBuffer& out) {
    const std::size_t n = block.frames() * channels_;
    const std::size_t d = held_.size();
    const double* in = block.data();
    out.reshape(block.frames(), channels_);
    double* o = out.data();
    if (n >= d) {
        // (held, block) cut after n samples: all of held, then the block's start; its end is held.
        std::copy(held_.begin(), held_.end(), o);
        std::copy(in, in + (n - d), o + d);
        std::copy(in + (n - d), in + n, held_.begin());
    } else {
        // A block shorter than the delay: the oldest held samples leave, the block joins behind.
        std::copy(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n), o);
        std::copy(held_.begin() + static_cast<std::ptrdiff_t>(n), held_.end(), held_.begin());
        std::copy(in, in + n, held_.end() - static_cast<std::ptrdiff_t>(n));
    }
}

}  // namespace velmora
