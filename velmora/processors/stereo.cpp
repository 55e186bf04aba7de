#include "velmora/processors/stereo.hpp"

#include "velmora/dsp/butter.hpp"
#include "velmora/processors/settings.hpp"

namespace velmora::processors {

AudioBuffer mono_bass(const AudioBuffer& audio, int sample_rate, double crossover_hz) {
    if (audio.channels() < 2) return audio;
    const dsp::Sos lp = dsp::butter_lowpass(2, crossover_hz, sample_rate);
    const dsp::Sos hp = dsp::butter_highpass(2, crossover_hz, sample_rate);
    // Linkwitz-Riley: each Butterworth section twice in cascade.
    const AudioBuffer low = dsp::sosfilt({lp[0], lp[0]}, audio);
    AudioBuffer out = dsp::sosfilt({hp[0], hp[0]}, audio);
    const ChannelCount channels = audio.channels();
    for (FrameCount f = 0; f < audio.frames(); ++f) {
        double sum = 0.0;
        for (ChannelCount c = 0; c < channels; ++c) sum += low(f, c);
        const double mono = sum / static_cast<double>(channels);
        for (ChannelCount c = 0; c < channels; ++c) out(f, c) = mono + out(f, c);
    }
    return out;
}

AudioBuffer adjust_stereo_width(const AudioBuffer& audio, int /*sample_rate*/, double width) {
    if (audio.channels() < 2) return audio;
    const double w = clip(width, 0.0, 1.5);
    if (w == 1.0) return audio;
    AudioBuffer out(audio);
    for (FrameCount f = 0; f < audio.frames(); ++f) {
        const double l = audio(f, 0), r = audio(f, 1);
        const double mid = (l + r) / 2.0;
        const double side = (l - r) / 2.0 * w;
        out(f, 0) = mid + side;
        out(f, 1) = mid - side;
    }
    return out;
}

}  // namespace velmora::processors
