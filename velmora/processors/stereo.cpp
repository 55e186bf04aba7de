#include "velmora/processors/stereo.hpp"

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

void MonoBassSplitter::process_stereo(double* data, FrameCount frames) noexcept {
    // The four cascades (each band of each channel) are independent recursions, so one core
    // overlaps them in one loop with no copy of the low band; every section computes exactly what
    // BiquadCascade computes (the same expressions in the same order), and the mix is the one below.
    const dsp::Section lo = low_section_, hi = high_section_;
    double lz[2][2][2], hz[2][2][2];
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t s = 0; s < 2; ++s)
            for (std::size_t k = 0; k < 2; ++k) lz[c][s][k] = low_state_[c][s][k], hz[c][s][k] = high_state_[c][s][k];
    for (FrameCount f = 0; f < frames; ++f) {
        double* p = data + 2 * f;
        double low[2], high[2];
#pragma GCC unroll 2
        for (std::size_t c = 0; c < 2; ++c) {
            double x = p[c];
#pragma GCC unroll 2
            for (std::size_t s = 0; s < 2; ++s) {
                const double y = lo.b0 * x + lz[c][s][0];
                lz[c][s][0] = lo.b1 * x - lo.a1 * y + lz[c][s][1];
                lz[c][s][1] = lo.b2 * x - lo.a2 * y;
                x = y;
            }
            low[c] = x;
            x = p[c];
#pragma GCC unroll 2
            for (std::size_t s = 0; s < 2; ++s) {
                const double y = hi.b0 * x + hz[c][s][0];
                hz[c][s][0] = hi.b1 * x - hi.a1 * y + hz[c][s][1];
                hz[c][s][1] = hi.b2 * x - hi.a2 * y;
                x = y;
            }
            high[c] = x;
        }
        double sum = 0.0;
        sum += low[0];
        sum += low[1];
        const double mono = sum / 2.0;
        p[0] = mono + high[0];
        p[1] = mono + high[1];
    }
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t s = 0; s < 2; ++s)
            for (std::size_t k = 0; k < 2; ++k) low_state_[c][s][k] = lz[c][s][k], high_state_[c][s][k] = hz[c][s][k];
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
