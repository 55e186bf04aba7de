#include "velmora/processors/finish.hpp"

#include "velmora/core/fresh_memory.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/biquad.hpp"
#include "velmora/dsp/levels.hpp"
#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/window.hpp"
#include "velmora/processors/defaults.hpp"
#include "velmora/processors/eq.hpp"
#include "velmora/processors/finish_width.hpp"
#include "velmora/processors/settings.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora::processors {

namespace {

double shape(double u) {
    const double u3 = u * u * u;
    return u + 0.2 * u3 - 0.05 * u3 * u * u;
}

}  // namespace

const std::vector<double>& warmth_halfband_taps() {
    static const std::vector<double> taps = dsp::firwin_lowpass(63, 0.5, 8.0);
    return taps;
}

namespace {

void warmth_inplace(AudioBuffer& audio, double amount) {
    if (amount == 0.0 || audio.empty()) return;
    const auto& taps = warmth_halfband_taps();
    // Block by block: each block of output frames reads only a short stretch of the shaped
    // 2x signal, which is made for it alone, so the oversampled signal is never held whole.
    const FrameCount n = audio.frames();
    const dsp::PolyphaseResampler<double> upsample(n, 2, 1, &taps);
    const dsp::PolyphaseResampler<double> downsample(upsample.output_length(), 1, 2, &taps);
    // The channel's blocks read only the copy x, so they run side by side on the worker pool.
    constexpr FrameCount kBlock = 16384;
    std::vector<double> x = zeros_on_pool<double>(n);
    for (ChannelCount c = 0; c < audio.channels(); ++c) {
        parallel_for_stretches(n, kBlock, [&](FrameCount a, FrameCount b) {
            for (FrameCount f = a; f < b; ++f) x[f] = audio(f, c);
        });
        parallel_for((n + kBlock - 1) / kBlock, [&](std::size_t block) {
            thread_local std::vector<double> up, shaped;
            const FrameCount a = block * kBlock;
            const FrameCount b = std::min(n, a + kBlock);
            const auto [ua, ub] = downsample.input_range(a, b);
            up.resize(ub - ua);
            shaped.resize(b - a);
            upsample.compute(x.data(), ua, ub, up.data());
            for (auto& u : up) u = shape(u);
            downsample.compute(up.data(), a, b, shaped.data(), ua);
            for (FrameCount f = a; f < b; ++f) audio(f, c) = x[f] + amount * (shaped[f - a] - x[f]);
        });
    }
}

}  // namespace

AudioBuffer finish_warmth(const AudioBuffer& audio, double amount) {
    AudioBuffer out(audio);
    warmth_inplace(out, amount);
    return out;
}

AudioBuffer finish_width(const AudioBuffer& audio, int sample_rate, double amount) {
    AudioBuffer out(audio);
    finish_width_inplace(out, sample_rate, amount);
    return out;
}

AudioBuffer apply_finish(const AudioBuffer& audio, int sample_rate, const Json& settings) {
    return apply_finish(AudioBuffer(audio), sample_rate, settings);
}

AudioBuffer apply_finish(AudioBuffer&& audio, int sample_rate, const Json& settings) {
    if (audio.channels() == 0) throw ValueError("audio must have shape (frames, 2) stereo");
    if (!all_finite(audio)) throw ValueError("audio must contain finite numeric samples");
    if (sample_rate <= 0) throw ValueError("sample_rate must be a positive integer");
    if (audio.empty()) return std::move(audio);
    if (!settings.is_null() && !settings.is_object()) throw TypeError("Finish settings must be an object or null");
    const Json s = overlay(finish_factory_defaults(), settings);
    if (setting_flag(s, "bypass")) return std::move(audio);
    const bool width_on = !setting_flag(s, "width_bypass");
    if (audio.channels() > 2 && width_on) throw ValueError("Finish width requires mono or stereo audio");

    const double rate = sample_rate;
    AudioBuffer out = std::move(audio);
    // Body then presence, one cascade: a single pass gives what two passes would.
    dsp::Sos tone;
    if (!setting_flag(s, "body_bypass"))
        tone.push_back(
            dsp::low_shelf_section(100.0, clip(setting_number(s, "body_db"), -2.0, 3.0), kLowShelfSlope, rate));
    if (!setting_flag(s, "presence_bypass"))
        tone.push_back(dsp::peaking_section(3000.0, clip(setting_number(s, "presence_db"), -3.0, 3.0), 1.0, rate));
    if (!tone.empty()) dsp::sosfilt_inplace(tone, out);
    if (!setting_flag(s, "warmth_bypass")) warmth_inplace(out, clip(setting_number(s, "warmth"), 0.0, 1.0));
    if (!setting_flag(s, "air_bypass"))
        dsp::sosfilt_inplace({dsp::high_shelf_section(14000.0, clip(setting_number(s, "air_db"), 0.0, 4.0), 0.5, rate)},
                             out);
    if (width_on) finish_width_inplace(out, sample_rate, clip(setting_number(s, "width"), 0.0, 1.0));
    if (!all_finite(out)) throw FloatingPointError("Finish produced non-finite output");
    return out;
}

}  // namespace velmora::processors
