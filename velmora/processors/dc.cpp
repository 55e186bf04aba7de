#include "velmora/processors/dc.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace velmora::processors {

namespace {

void block_strided(double* data, std::size_t n, std::size_t stride, double r) {
    double x_prev = 0.0, y_prev = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = data[i * stride];
        const double y = x - x_prev + r * y_prev;
        data[i * stride] = y;
        x_prev = x;
        y_prev = y;
    }
}

double pole(int sample_rate, double cutoff_hz) { return std::exp(-2.0 * std::numbers::pi * cutoff_hz / sample_rate); }

}  // namespace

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

AudioBuffer dc_block(const AudioBuffer& audio, int sample_rate, double cutoff_hz) {
    return dc_block(AudioBuffer(audio), sample_rate, cutoff_hz);
}

AudioBuffer dc_block(AudioBuffer&& audio, int sample_rate, double cutoff_hz) {
    AudioBuffer out = std::move(audio);
    if (out.empty()) return out;
    const double r = pole(sample_rate, cutoff_hz);
    for (ChannelCount c = 0; c < out.channels(); ++c) block_strided(out.data() + c, out.frames(), out.channels(), r);
    return out;
}

std::vector<double> dc_block(const std::vector<double>& x, int sample_rate, double cutoff_hz) {
    std::vector<double> y(x);
    if (!y.empty()) block_strided(y.data(), y.size(), 1, pole(sample_rate, cutoff_hz));
    return y;
}

}  // namespace velmora::processors
