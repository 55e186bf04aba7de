#include "velmora/processors/dc.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace velmora::processors {

AudioBuffer remove_dc_offset(const AudioBuffer& audio) {
    AudioBuffer out(audio);
    if (audio.empty()) return out;
    for (ChannelCount c = 0; c < audio.channels(); ++c) {
        double sum = 0.0;
        for (FrameCount f = 0; f < audio.frames(); ++f) sum += audio(f, c);
        const double mean = sum / static_cast<double>(audio.frames());
        for (FrameCount f = 0; f < audio.frames(); ++f) out(f, c) -= mean;
    }
    return out;
}

void DcBlocker::prepare(ChannelCount channels, double sample_rate, double cutoff_hz) {
    channels_ = channels;
    r_ = std::exp(-2.0 * std::numbers::pi * cutoff_hz / sample_rate);
    reset();
}

void DcBlocker::reset() {
    x1_.assign(channels_, 0.0);
    y1_.assign(channels_, 0.0);
}

void DcBlocker::process(double* data, FrameCount frames) noexcept {
    // A channel at a time, its state in registers: the recursion is serial within a channel.
    const double r = r_;
    for (ChannelCount c = 0; c < channels_; ++c) {
        double x_prev = x1_[c], y_prev = y1_[c];
        double* p = data + c;
        for (FrameCount i = 0; i < frames; ++i, p += channels_) {
            const double x = *p;
            const double y = x - x_prev + r * y_prev;
            *p = y;
            x_prev = x;
            y_prev = y;
        }
        x1_[c] = x_prev;
        y1_[c] = y_prev;
    }
}

AudioBuffer dc_block(const AudioBuffer& audio, int sample_rate, double cutoff_hz) {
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
