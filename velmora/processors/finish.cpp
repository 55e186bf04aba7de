#include "velmora/processors/finish.hpp"

#include "velmora/core/fresh_memory.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/biquad.hpp"
#include "velmora/dsp/levels.hpp"
#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/window.hpp"
#include "velmora/processors/biquad_cascade.hpp"
#include "velmora/processors/defaults.hpp"
#include "velmora/processors/eq.hpp"
#include "velmora/processors/finish_width.hpp"
#include "velmora/processors/settings.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <functional>
#include <optional>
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

// The warmth of one channel of an n-frame track, a block of output frames at a time: each block
// reads only a short stretch of the shaped 2x signal, made for it alone, so the oversampled
// signal is never held whole.
class Warmth {
public:
    // Output frames per block; the blocks start at multiples of it.
    static constexpr FrameCount kBlock = 16384;

    Warmth(FrameCount n, double amount)
        : amount_(amount),
          up_(n, 2, 1, &warmth_halfband_taps()),
          down_(up_.output_length(), 1, 2, &warmth_halfband_taps()) {}

    // The input frames that output frames [a, b) read.
    std::pair<FrameCount, FrameCount> reads(FrameCount a, FrameCount b) const {
        const auto [ua, ub] = down_.input_range(a, b);
        return up_.input_range(ua, ub);
    }
    // Output frames [a, b) (a block) from the channel's input x, which holds frames from
    // x_first on (at least reads(a, b)), into out[(f - a) * stride].
    void block(const double* x, FrameCount x_first, FrameCount a, FrameCount b, double* out, std::size_t stride) const {
        thread_local std::vector<double> up, shaped;
        const auto [ua, ub] = down_.input_range(a, b);
        up.resize(ub - ua);
        shaped.resize(b - a);
        up_.compute(x, ua, ub, up.data(), x_first);
        for (auto& u : up) u = shape(u);
        down_.compute(up.data(), a, b, shaped.data(), ua);
        for (FrameCount f = a; f < b; ++f) {
            const double v = x[f - x_first];
            out[(f - a) * stride] = v + amount_ * (shaped[f - a] - v);
        }
    }

private:
    double amount_;
    dsp::PolyphaseResampler<double> up_, down_;
};

void warmth_inplace(AudioBuffer& audio, double amount) {
    if (amount == 0.0 || audio.empty()) return;
    const FrameCount n = audio.frames();
    const Warmth warmth(n, amount);
    // The channel's blocks read only the copy x, so they run side by side on the worker pool.
    std::vector<double> x = zeros_on_pool<double>(n);
    for (ChannelCount c = 0; c < audio.channels(); ++c) {
        parallel_for_stretches(n, Warmth::kBlock, [&](FrameCount a, FrameCount b) {
            for (FrameCount f = a; f < b; ++f) x[f] = audio(f, c);
        });
        parallel_for_stretches(n, Warmth::kBlock, [&](FrameCount a, FrameCount b) {
            warmth.block(x.data(), 0, a, b, audio.data() + a * audio.channels() + c, audio.channels());
        });
    }
}

// Tone, warmth and air over the track in one production line of chunks (run_chunk_line), each
// stage a chunk behind the one before: the two filters are serial loops, one chunk after
// another, and the warmth's chunks are shared out over stripes, stripe j taking every
// stripes-th chunk, so that several chunks are warmed side by side. A chunk's warmth reads a
// few frames of its neighbours as the tone left them, which the tone stage keeps aside (a
// neighbour may be warmed first); the air takes a chunk once it is warmed. The samples are those
// of the three over the whole track one after another. `warmth` 0: none.
void tone_warmth_air(AudioBuffer& audio, const dsp::Sos& tone, double warmth_amount, const dsp::Sos& air) {
    constexpr FrameCount kChunk = 4 * Warmth::kBlock;
    constexpr FrameCount kEdge = 128;  // frames kept of each end of a chunk: more than the warmth reads
    const FrameCount n = audio.frames();
    const ChannelCount ch = audio.channels();
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    if (chunks == 0) return;
    double* data = audio.data();
    auto first = [](std::size_t k) { return k * kChunk; };
    auto end = [n](std::size_t k) { return std::min(n, (k + 1) * kChunk); };
    BiquadCascade tone_filter(tone, ch), air_filter(air, ch);
    const bool warm = warmth_amount != 0.0;
    std::optional<Warmth> warmth;
    if (warm) warmth.emplace(n, warmth_amount);
    // heads[k], tails[k]: the first and last kEdge frames of chunk k (fewer for a short one).
    std::vector<std::vector<double>> heads(warm ? chunks : 0), tails(warm ? chunks : 0);

    auto do_tone = [&](std::size_t k) {
        if (!tone.empty()) tone_filter.process(data + first(k) * ch, end(k) - first(k));
        if (!warm) return;
        const FrameCount edge = std::min(kEdge, end(k) - first(k));
        heads[k].assign(data + first(k) * ch, data + (first(k) + edge) * ch);
        tails[k].assign(data + (end(k) - edge) * ch, data + end(k) * ch);
    };
    auto do_warmth = [&](std::size_t k) {
        thread_local std::vector<double> column;
        const FrameCount a = first(k), b = end(k);
        const auto [lo, hi] = warmth->reads(a, b);
        assert(a - lo <= std::min(kEdge, a) && hi - b <= kEdge);
        column.resize(hi - lo);
        for (ChannelCount c = 0; c < ch; ++c) {
            // The input as the tone left it: the neighbours' ends from what was kept of them.
            for (FrameCount f = lo; f < a; ++f) column[f - lo] = tails[k - 1][(f - (a - kEdge)) * ch + c];
            for (FrameCount f = a; f < b; ++f) column[f - lo] = data[f * ch + c];
            for (FrameCount f = b; f < hi; ++f) column[f - lo] = heads[k + 1][(f - b) * ch + c];
            for (FrameCount s = a; s < b; s += Warmth::kBlock)
                warmth->block(column.data(), lo, s, std::min(b, s + Warmth::kBlock), data + s * ch + c, ch);
        }
    };
    auto do_air = [&](std::size_t k) {
        if (!air.empty()) air_filter.process(data + first(k) * ch, end(k) - first(k));
    };

    std::vector<std::function<void(std::size_t)>> line{do_tone};
    if (warm) {
        // Chunk k is warmed once the tone has the next one (its head), then aired; the last
        // chunk is warmed and aired once the line has run.
        const std::size_t stripes = std::clamp<std::size_t>(worker_count(), 3, 8) - 2;
        for (std::size_t j = 0; j < stripes; ++j)
            line.emplace_back([&, j, stripes](std::size_t k) {
                if (k > 0 && (k - 1) % stripes == j) do_warmth(k - 1);
            });
        line.emplace_back([&](std::size_t k) {
            if (k > 0) do_air(k - 1);
        });
    } else {
        line.emplace_back(do_air);
    }
    run_chunk_line(chunks, line);
    if (warm) {
        do_warmth(chunks - 1);
        do_air(chunks - 1);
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
    const double warmth = setting_flag(s, "warmth_bypass") ? 0.0 : clip(setting_number(s, "warmth"), 0.0, 1.0);
    dsp::Sos air;
    if (!setting_flag(s, "air_bypass"))
        air.push_back(dsp::high_shelf_section(14000.0, clip(setting_number(s, "air_db"), 0.0, 4.0), 0.5, rate));
    tone_warmth_air(out, tone, warmth, air);
    if (width_on) finish_width_inplace(out, sample_rate, clip(setting_number(s, "width"), 0.0, 1.0));
    if (!all_finite(out)) throw FloatingPointError("Finish produced non-finite output");
    return out;
}

}  // namespace velmora::processors
