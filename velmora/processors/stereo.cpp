#include "velmora/processors/stereo.hpp"

#include "velmora/dsp/butter.hpp"
#include "velmora/processors/settings.hpp"

#include <algorithm>
#include <vector>

namespace velmora::processors {

AudioBuffer mono_bass(const AudioBuffer& audio, int sample_rate, double crossover_hz) {
    return mono_bass(AudioBuffer(audio), sample_rate, crossover_hz);
}

AudioBuffer mono_bass(AudioBuffer&& audio, int sample_rate, double crossover_hz) {
    AudioBuffer out = std::move(audio);
    if (out.channels() < 2) return out;
    const dsp::Sos lp = dsp::butter_lowpass(2, crossover_hz, sample_rate);
    const dsp::Sos hp = dsp::butter_highpass(2, crossover_hz, sample_rate);
    // Linkwitz-Riley: each Butterworth section twice in cascade.
    const dsp::Sos low_sos{lp[0], lp[0]};
    const dsp::Sos high_sos{hp[0], hp[0]};
    // Block by block in place: the low band of a block is filtered in a small copy, the high
    // band over the samples themselves; the states carry across blocks, so the values are
    // those of filtering the whole track at once.
    const ChannelCount channels = out.channels();
    const FrameCount n = out.frames();
    constexpr FrameCount kBlock = 4096;
    std::vector<dsp::SosState> low_state(channels, dsp::SosState(low_sos.size(), {0.0, 0.0}));
    std::vector<dsp::SosState> high_state(channels, dsp::SosState(high_sos.size(), {0.0, 0.0}));
    std::vector<double> low(kBlock * channels);
    double* data = out.data();
    for (FrameCount a = 0; a < n; a += kBlock) {
        const FrameCount len = std::min(kBlock, n - a);
        double* block = data + a * channels;
        std::copy(block, block + len * channels, low.begin());
        for (ChannelCount c = 0; c < channels; ++c) {
            dsp::sosfilt_inplace(low_sos, low.data() + c, len, channels, low_state[c]);
            dsp::sosfilt_inplace(high_sos, block + c, len, channels, high_state[c]);
        }
        for (FrameCount f = 0; f < len; ++f) {
            double sum = 0.0;
            for (ChannelCount c = 0; c < channels; ++c) sum += low[f * channels + c];
            const double mono = sum / static_cast<double>(channels);
            for (ChannelCount c = 0; c < channels; ++c) block[f * channels + c] = mono + block[f * channels + c];
        }
    }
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
    for (FrameCount f = 0; f < out.frames(); ++f) {
        const double l = out(f, 0), r = out(f, 1);
        const double mid = (l + r) / 2.0;
        const double side = (l - r) / 2.0 * w;
        out(f, 0) = mid + side;
        out(f, 1) = mid - side;
    }
    return out;
}

}  // namespace velmora::processors
