#include "velmora/processors/transient.hpp"

#include "velmora/dsp/butter.hpp"

#include <cmath>
#include <vector>

namespace velmora::processors {

namespace {

std::vector<double> follow(const std::vector<double>& m, double time_ms, int rate) {
    const double a = std::exp(-1.0 / (time_ms * 0.001 * rate));
    std::vector<double> e(m.size());
    double prev = 0.0;
    for (std::size_t i = 0; i < m.size(); ++i) e[i] = prev = (1.0 - a) * m[i] + a * prev;
    return e;
}

}  // namespace

AudioBuffer shape_kick_transients(const AudioBuffer& audio, int sample_rate, double cut_hz, double boost_db,
                                  double fast_ms, double slow_ms) {
    if (boost_db == 0.0) return audio;
    const AudioBuffer low = dsp::sosfiltfilt(dsp::butter_lowpass(4, cut_hz, sample_rate), audio);
    const FrameCount n = audio.frames();
    const ChannelCount channels = audio.channels();
    if (channels == 0) return audio;

    std::vector<double> magnitude(n);
    for (FrameCount f = 0; f < n; ++f) {
        double sum = 0.0;
        for (ChannelCount c = 0; c < channels; ++c) sum += std::fabs(low(f, c));
        magnitude[f] = sum / static_cast<double>(channels);
    }
    const auto fast = follow(magnitude, fast_ms, sample_rate);
    const auto slow = follow(magnitude, slow_ms, sample_rate);
    std::vector<double> transient(n);
    double peak = 0.0;
    for (FrameCount f = 0; f < n; ++f) {
        transient[f] = std::max(0.0, fast[f] - slow[f]);
        peak = std::max(peak, transient[f]);
    }
    if (!(peak > 0.0)) return audio;

    const double extra = std::pow(10.0, boost_db / 20.0) - 1.0;
    AudioBuffer out(n, channels);
    for (FrameCount f = 0; f < n; ++f) {
        const double gain = 1.0 + (transient[f] / peak) * extra;
        for (ChannelCount c = 0; c < channels; ++c) out(f, c) = low(f, c) * gain + (audio(f, c) - low(f, c));
    }
    return out;
}

}  // namespace velmora::processors
