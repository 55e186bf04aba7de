#include "velmora/streaming/oversampler.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/dsp/window.hpp"

#include <algorithm>

namespace velmora {

namespace {

// acc[i] += c x[stride i] for i in [0, count): one tap over a run of outputs, so that the loop
// runs over outputs and vectorises.
__attribute__((target_clones("avx2", "default"))) void tap_over(double* acc, std::size_t count, double c,
                                                                const double* x, std::size_t stride) {
    if (stride == 1) {
        for (std::size_t i = 0; i < count; ++i) acc[i] += c * x[i];
    } else {
        for (std::size_t i = 0; i < count; ++i) acc[i] += c * x[2 * i];
    }
}

// One FIR pass over `in` with its carried history (taps - 1 values, newest last). With
// `zero_stuffed`, every odd position of `in` is a stuffed zero and is skipped; with
// `even_only`, only even output positions are computed (the others would be dropped). The
// history is left holding the last taps - 1 inputs. Each output sums its taps in ascending
// order from 0.0; the outputs of one parity go together, tap by tap.
std::vector<double> fir(const std::vector<double>& h, const std::vector<double>& in, std::vector<double>& history,
                        bool zero_stuffed, bool even_only) {
    const std::size_t t = h.size();
    std::vector<double> ext(history);
    ext.insert(ext.end(), in.begin(), in.end());
    const std::size_t n = in.size();
    std::vector<double> out(even_only ? n / 2 : n, 0.0);
    // Outputs m = parity, parity + stride, ...: with stuffed zeros, position m - j holds a
    // sample only for j of m's parity.
    const std::size_t stride = zero_stuffed || even_only ? 2 : 1;
    std::vector<double> acc;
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
    history.assign(ext.end() - static_cast<std::ptrdiff_t>(t - 1), ext.end());
    return out;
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
    check(block);
    std::vector<double> doubled(taps_.size());
    for (std::size_t j = 0; j < taps_.size(); ++j) doubled[j] = taps_[j] * 2.0;
    AudioBuffer out(block.frames() * factor_, channels_);
    for (ChannelCount c = 0; c < channels_; ++c) {
        std::vector<double> x = block.channel(c);
        for (std::size_t s = 0; s < stages_; ++s) {
            std::vector<double> stuffed(x.size() * 2, 0.0);
            for (std::size_t k = 0; k < x.size(); ++k) stuffed[2 * k] = x[k];
            x = fir(doubled, stuffed, up_history_[s * channels_ + c], true, false);
        }
        out.set_channel(c, x);
    }
    return out;
}

AudioBuffer StatefulOversampler::downsample(const AudioBuffer& block) {
    check(block);
    if (block.frames() % factor_ != 0) throw ValueError("downsample input frame count must be divisible by factor");
    AudioBuffer out(block.frames() / factor_, channels_);
    for (ChannelCount c = 0; c < channels_; ++c) {
        std::vector<double> x = block.channel(c);
        for (std::size_t s = stages_; s-- > 0;) x = fir(taps_, x, down_history_[s * channels_ + c], false, true);
        out.set_channel(c, x);
    }
    return out;
}

SampleDelay::SampleDelay(ChannelCount channels, std::size_t delay) : channels_(channels), delay_(delay) { reset(); }

void SampleDelay::reset() { held_.assign(delay_ * channels_, 0.0); }

AudioBuffer SampleDelay::process(const AudioBuffer& block) {
    const std::size_t n = block.frames();
    std::vector<double> joined(held_);
    joined.insert(joined.end(), block.samples().begin(), block.samples().end());
    AudioBuffer out(n, channels_,
                    std::vector<double>(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(n * channels_)));
    held_.assign(joined.end() - static_cast<std::ptrdiff_t>(delay_ * channels_), joined.end());
    return out;
}

}  // namespace velmora
