/*
 * Removes constant offset in two ways: by subtracting each channel's mean, which needs the
 * complete buffer, or by a recursive filter that can run over consecutive blocks. The filter's
 * per-channel state lives in DcBlocker, and process indexes it unchecked, so prepare has to run
 * first to size it. Each dc_block overload builds a fresh blocker for its one call, so nothing
 * carries over between calls.
 */
#include "velmora/processors/dc.hpp"

#include "velmora/core/worker_pool.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace velmora::processors {

std::vector<double> channel_means(const AudioBuffer& audio) {
    if (audio.empty()) return {};
    std::vector<double> means(audio.channels());
    // Each task writes only its own element of means, so the tasks need no lock.
    parallel_for(audio.channels(), [&](std::size_t c) {
        double sum = 0.0;
        for (FrameCount f = 0; f < audio.frames(); ++f) sum += audio(f, c);
        means[c] = sum / static_cast<double>(audio.frames());
    });
    return means;
}

AudioBuffer remove_dc_offset(const AudioBuffer& audio) {
    AudioBuffer out(audio);
    const std::vector<double> means = channel_means(audio);
    for (ChannelCount c = 0; c < means.size(); ++c)
        for (FrameCount f = 0; f < audio.frames(); ++f) out(f, c) -= means[c];
    return out;
}

void DcBlocker::prepare(ChannelCount channels, double sample_rate, double cutoff_hz) {
    channels_ = channels;
    // Nearer 1 for a lower cutoff: 5 Hz at 48000 Hz gives about 0.99935.
    r_ = std::exp(-2.0 * std::numbers::pi * cutoff_hz / sample_rate);
    reset();
}

void DcBlocker::reset() {
    x1_.assign(channels_, 0.0);
    y1_.assign(channels_, 0.0);
}

namespace {

// The blocker over C adjacent channels of `frames` frames, `stride` samples apart, each from
// and back into its own state. The C recursions are independent, so a core overlaps them, and
// each computes exactly what it would alone.
template <std::size_t C>
void block_group(double* first, FrameCount frames, std::size_t stride, double r, double* x1, double* y1) noexcept {
    // Local copies, since writes through p could alias x1 and y1 and force a reload for every
    // sample.
    double xp[C], yp[C];
    for (std::size_t c = 0; c < C; ++c) xp[c] = x1[c], yp[c] = y1[c];
    double* p = first;
    for (FrameCount i = 0; i < frames; ++i, p += stride) {
        for (std::size_t c = 0; c < C; ++c) {
            const double x = p[c];
            // With r = 0.5, a constant input of 1 from zero state gives 1, 0.5, 0.25.
            const double y = x - xp[c] + r * yp[c];
            p[c] = y;
            xp[c] = x;
            yp[c] = y;
        }
    }
    for (std::size_t c = 0; c < C; ++c) x1[c] = xp[c], y1[c] = yp[c];
}

}  // namespace

void DcBlocker::process(double* data, FrameCount frames) noexcept {
    const ChannelCount channels = channels_;
    // Stereo takes one pass for both channels; other counts take one pass per channel, striding
    // over the rest.
    if (channels == 2) {
        block_group<2>(data, frames, 2, r_, x1_.data(), y1_.data());
        return;
    }
    for (ChannelCount c = 0; c < channels; ++c)
        block_group<1>(data + c, frames, channels, r_, x1_.data() + c, y1_.data() + c);
}

AudioBuffer dc_block(const AudioBuffer& audio, int sample_rate, double cutoff_hz) {
    // The temporary copy binds to the rvalue overload, so this does not call itself.
    return dc_block(AudioBuffer(audio), sample_rate, cutoff_hz);
}

AudioBuffer dc_block(AudioBuffer&& audio, int sample_rate, double cutoff_hz) {
    AudioBuffer out = std::move(audio);
    if (out.empty()) return out;
    DcBlocker blocker;
    blocker.prepare(out.channels(), sample_rate, cutoff_hz);
    blocker.process(out.data(), out.frames());
    return out;
}

std::vector<double> dc_block(const std::vector<double>& x, int sample_rate, double cutoff_hz) {
    std::vector<double> y(x);
    if (y.empty()) return y;
    DcBlocker blocker;
    blocker.prepare(1, sample_rate, cutoff_hz);
    blocker.process(y.data(), y.size());
    return y;
}

}  // namespace velmora::processors
