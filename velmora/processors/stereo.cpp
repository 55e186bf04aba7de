#include "velmora/processors/stereo.hpp"

#include "velmora/core/target_clones.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/butter.hpp"
#include "velmora/processors/settings.hpp"

#include <algorithm>
#include <vector>

namespace velmora::processors {

namespace {

// Frames per stretch of the splitter's low-band copy: a few hundred kilobytes at most (it stays
// in cache), yet long enough that handing the two bands to two threads costs little.
constexpr FrameCount kStretchFrames = 16384;
constexpr FrameCount kParallelFrames = 8192;

}  // namespace

void MonoBassSplitter::prepare(ChannelCount channels, double sample_rate, double crossover_hz) {
    const dsp::Sos lp = dsp::butter_lowpass(2, crossover_hz, sample_rate);
    const dsp::Sos hp = dsp::butter_highpass(2, crossover_hz, sample_rate);
    // Linkwitz-Riley: each Butterworth section twice in cascade.
    low_.prepare({lp[0], lp[0]}, channels);
    high_.prepare({hp[0], hp[0]}, channels);
    low_section_ = lp[0];
    high_section_ = hp[0];
    channels_ = channels;
    reset();
}

void MonoBassSplitter::reset() {
    low_.reset();
    high_.reset();
    for (auto* state : {&low_state_, &high_state_})
        for (auto& channel : *state)
            for (auto& pass : channel) pass[0] = pass[1] = 0.0;
}

namespace {

// The four cascades of a stereo splitter (low and high band of each channel, two sections each)
// as the four lanes of one vector: lane 0 the left low band, 1 the left high band, 2 and 3 the
// right's. Every lane computes what BiquadCascade computes, the same expressions in the same
// order; the lanes only let the four independent recursions share instructions. Products and
// sums stay two roundings (no fused multiply-add, which the wide forms would otherwise use).
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
typedef double Lanes __attribute__((vector_size(32)));

VELMORA_TARGET_CLONES("avx2", "default")
void mono_bass_lanes(double* data, FrameCount frames, const Lanes (&b)[3], const Lanes (&a)[2],
                     Lanes (&z)[2][2]) noexcept {
    Lanes z00 = z[0][0], z01 = z[0][1], z10 = z[1][0], z11 = z[1][1];
    for (FrameCount f = 0; f < frames; ++f) {
        double* p = data + 2 * f;
        Lanes x = {p[0], p[0], p[1], p[1]};
        Lanes y = b[0] * x + z00;
        z00 = b[1] * x - a[0] * y + z01;
        z01 = b[2] * x - a[1] * y;
        x = y;
        y = b[0] * x + z10;
        z10 = b[1] * x - a[0] * y + z11;
        z11 = b[2] * x - a[1] * y;
        double sum = 0.0;
        sum += y[0];
        sum += y[2];
        const double mono = sum / 2.0;
        p[0] = mono + y[1];
        p[1] = mono + y[3];
    }
    z[0][0] = z00, z[0][1] = z01, z[1][0] = z10, z[1][1] = z11;
}
#pragma GCC pop_options

}  // namespace

void MonoBassSplitter::process_stereo(double* data, FrameCount frames) noexcept {
    const dsp::Section lo = low_section_, hi = high_section_;
    const Lanes b[3] = {{lo.b0, hi.b0, lo.b0, hi.b0}, {lo.b1, hi.b1, lo.b1, hi.b1}, {lo.b2, hi.b2, lo.b2, hi.b2}};
    const Lanes a[2] = {{lo.a1, hi.a1, lo.a1, hi.a1}, {lo.a2, hi.a2, lo.a2, hi.a2}};
    // z[section][k]: the states z0 and z1 of every lane.
    Lanes z[2][2];
    for (std::size_t s = 0; s < 2; ++s)
        for (std::size_t k = 0; k < 2; ++k)
            z[s][k] = Lanes{low_state_[0][s][k], high_state_[0][s][k], low_state_[1][s][k], high_state_[1][s][k]};
    mono_bass_lanes(data, frames, b, a, z);
    for (std::size_t s = 0; s < 2; ++s)
        for (std::size_t k = 0; k < 2; ++k) {
            low_state_[0][s][k] = z[s][k][0], high_state_[0][s][k] = z[s][k][1];
            low_state_[1][s][k] = z[s][k][2], high_state_[1][s][k] = z[s][k][3];
        }
}

void MonoBassSplitter::process(double* data, FrameCount frames) {
    if (channels_ < 2) return;
    if (channels_ == 2) {
        process_stereo(data, frames);
        return;
    }
    // A stretch at a time: the low band is filtered in a small copy, the high band over the
    // samples themselves; the states carry across stretches.
    const ChannelCount channels = channels_;
    low_band_.resize(std::min(frames, kStretchFrames) * channels);
    for (FrameCount a = 0; a < frames; a += kStretchFrames) {
        const FrameCount len = std::min(kStretchFrames, frames - a);
        double* block = data + a * channels;
        std::copy(block, block + len * channels, low_band_.begin());
        // The bands' filters share nothing, so long stretches run them side by side (each
        // keeps its own states); short blocks are not worth waking a thread for.
        if (len >= kParallelFrames) {
            parallel_for(2, [&](std::size_t band) {
                if (band == 0)
                    low_.process(low_band_.data(), len);
                else
                    high_.process(block, len);
            });
        } else {
            low_.process(low_band_.data(), len);
            high_.process(block, len);
        }
        for (FrameCount f = 0; f < len; ++f) {
            double sum = 0.0;
            for (ChannelCount c = 0; c < channels; ++c) sum += low_band_[f * channels + c];
            const double mono = sum / static_cast<double>(channels);
            for (ChannelCount c = 0; c < channels; ++c) block[f * channels + c] = mono + block[f * channels + c];
        }
    }
}

AudioBuffer mono_bass(const AudioBuffer& audio, int sample_rate, double crossover_hz) {
    return mono_bass(AudioBuffer(audio), sample_rate, crossover_hz);
}

AudioBuffer mono_bass(AudioBuffer&& audio, int sample_rate, double crossover_hz) {
    AudioBuffer out = std::move(audio);
    if (out.channels() < 2) return out;
    MonoBassSplitter splitter;
    splitter.prepare(out.channels(), sample_rate, crossover_hz);
    splitter.process(out.data(), out.frames());
    return out;
}

AudioBuffer adjust_stereo_width(const AudioBuffer& audio, int sample_rate, double width) {
    if (audio.channels() < 2) return audio;
    const double w = clip(width, 0.0, 1.5);
    if (w == 1.0) return audio;
    return adjust_stereo_width(AudioBuffer(audio), sample_rate, width);
}

AudioBuffer adjust_stereo_width(AudioBuffer&& audio, int /*sample_rate*/, double width) {
    AudioBuffer out = std::move(audio);
    if (out.channels() < 2) return out;
    const double w = clip(width, 0.0, 1.5);
    if (w == 1.0) return out;
    // Each frame by itself: stretches of frames on the worker pool.
    parallel_for_stretches(out.frames(), kStretchFrames, [&out, w](FrameCount begin, FrameCount end) {
        for (FrameCount f = begin; f < end; ++f) {
            const double l = out(f, 0), r = out(f, 1);
            const double mid = (l + r) / 2.0;
            const double side = (l - r) / 2.0 * w;
            out(f, 0) = mid + side;
            out(f, 1) = mid - side;
        }
    });
    return out;
}

}  // namespace velmora::processors
