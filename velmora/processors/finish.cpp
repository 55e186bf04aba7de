#include "velmora/processors/finish.hpp"

#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/biquad.hpp"
#include "velmora/dsp/fft.hpp"
#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/window.hpp"
#include "velmora/processors/defaults.hpp"
#include "velmora/processors/eq.hpp"
#include "velmora/processors/settings.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>

namespace velmora::processors {

namespace {

bool all_finite(const AudioBuffer& audio) {
    for (double v : audio.samples())
        if (!std::isfinite(v)) return false;
    return true;
}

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
    std::vector<double> x(n);
    for (ChannelCount c = 0; c < audio.channels(); ++c) {
        for (FrameCount f = 0; f < n; ++f) x[f] = audio(f, c);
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

// True when every prime factor of n is at most 13: the library transforms such lengths at
// full speed, while a length with a large prime factor (a prime frame count) costs up to ten
// times as much.
bool smooth_length(std::size_t n) {
    for (std::size_t p : {2u, 3u, 5u, 7u, 11u, 13u})
        while (n > 1 && n % p == 0) n /= p;
    return n <= 1;
}

// e^(sign i pi j^2 / n) for any integer j; j^2 is reduced modulo 2n in integers first, so the
// phase stays exact however long the signal.
dsp::Complex chirp(long long j, std::size_t n, double sign) {
    // (j mod 2n)^2 fits 64 bits for every length the full-buffer route accepts (n < 2^31).
    const std::uint64_t period = 2 * static_cast<std::uint64_t>(n);
    const std::uint64_t m = static_cast<std::uint64_t>(j < 0 ? -j : j) % period;
    const std::uint64_t r = (m * m) % period;
    const double a = sign * std::numbers::pi * static_cast<double>(r) / static_cast<double>(n);
    return {std::cos(a), std::sin(a)};
}

// The first `bins` bins of the n-point transform of x (bins < n), by the chirp identity
// kt = (k^2 + t^2 - (k - t)^2) / 2: each stretch of x, chirped, is convolved with a stretch of
// the conjugate chirp by power-of-two transforms. The work grows as n log(bins), whatever the
// factors of n, and the scratch is a few times `bins`.
std::vector<dsp::Complex> leading_bins(const std::vector<double>& x, std::size_t bins) {
    const std::size_t n = x.size();
    std::size_t size = 1024;
    while (size < 2 * bins) size *= 2;
    const std::size_t stretch = size - bins + 1;  // size = bins + stretch - 1: no wrap on the bins
    std::vector<dsp::Complex> acc(bins), a(size), d(size);
    for (std::size_t t0 = 0; t0 < n; t0 += stretch) {
        const std::size_t len = std::min(stretch, n - t0);
        std::fill(a.begin(), a.end(), dsp::Complex{});
        for (std::size_t s = 0; s < len; ++s) a[s] = x[t0 + s] * chirp(static_cast<long long>(t0 + s), n, -1.0);
        const auto offset = static_cast<long long>(t0 + stretch - 1);
        for (std::size_t j = 0; j < size; ++j) d[j] = chirp(static_cast<long long>(j) - offset, n, 1.0);
        auto fa = dsp::fft(a);
        const auto fd = dsp::fft(d);
        for (std::size_t j = 0; j < size; ++j) fa[j] *= fd[j];
        const auto y = dsp::ifft(fa);
        for (std::size_t k = 0; k < bins; ++k) acc[k] += y[k + stretch - 1];
    }
    for (std::size_t k = 0; k < bins; ++k) acc[k] *= chirp(static_cast<long long>(k), n, -1.0);
    return acc;
}

// out[t] = the n-point inverse transform (scaled by 1/n) of a real signal whose only non-zero
// bins are y[0 .. bins) and their mirror images (bins <= n / 2, so none is its own mirror
// except bin 0), by the same chirp identity, stretch by stretch of the output.
void from_leading_bins(const std::vector<dsp::Complex>& y, std::size_t n, std::vector<double>& out) {
    const std::size_t bins = y.size();
    std::size_t size = 1024;
    while (size < 2 * bins) size *= 2;
    const std::size_t stretch = size - bins + 1;
    std::vector<dsp::Complex> q(size), e(size);
    for (std::size_t k = 0; k < bins; ++k)
        q[k] = (k == 0 ? 1.0 : 2.0) * y[k] * chirp(static_cast<long long>(k), n, 1.0);
    const auto fq = dsp::fft(q);
    out.resize(n);
    for (std::size_t t0 = 0; t0 < n; t0 += stretch) {
        const std::size_t len = std::min(stretch, n - t0);
        const auto offset = static_cast<long long>(t0) - static_cast<long long>(bins - 1);
        for (std::size_t j = 0; j < size; ++j) e[j] = chirp(static_cast<long long>(j) + offset, n, -1.0);
        auto fe = dsp::fft(e);
        for (std::size_t j = 0; j < size; ++j) fe[j] *= fq[j];
        const auto s = dsp::ifft(fe);
        for (std::size_t r = 0; r < len; ++r)
            out[t0 + r] =
                (chirp(static_cast<long long>(t0 + r), n, 1.0) * s[r + bins - 1]).real() / static_cast<double>(n);
    }
}

void width_inplace(AudioBuffer& audio, int sample_rate, double amount) {
    if (audio.empty() || audio.channels() < 2) return;
    const FrameCount n = audio.frames();
    std::vector<double> side(n);
    for (FrameCount f = 0; f < n; ++f) side[f] = (audio(f, 0) - audio(f, 1)) * 0.5;
    const double rate = sample_rate;
    const double low = std::min(150.0, rate / 2.0);
    const double high = std::min(500.0, rate / 2.0);
    // One transform of the whole side signal: the mask acts on exact bins, so a tone with a
    // whole number of cycles below 150 Hz is removed entirely.
    auto mask_of = [&](std::size_t k) {
        const double freq = static_cast<double>(k) * rate / static_cast<double>(n);
        return high > low ? clip((freq - low) / (high - low), 0.0, 1.0) : (freq >= high ? 1.0 : 0.0);
    };
    // The bins the mask changes (it rises with frequency, so they lead).
    std::size_t changed = 0;
    while (changed <= n / 2 && mask_of(changed) < 1.0) ++changed;
    if (n >= 65536 && !smooth_length(n) && changed > 0 && 4 * changed < n) {
        // A length with a large prime factor: only the few leading bins are transformed, as
        // exactly, at a cost that does not depend on the factors. side - (the part the mask
        // takes away) is what masking every bin gives.
        std::vector<dsp::Complex> removed = leading_bins(side, changed);
        for (std::size_t k = 0; k < changed; ++k) removed[k] *= 1.0 - mask_of(k);
        std::vector<double> taken;
        from_leading_bins(removed, n, taken);
        for (FrameCount f = 0; f < n; ++f) side[f] -= taken[f];
    } else {
        std::vector<dsp::Complex> spec(n / 2 + 1);
        dsp::RealFft plan(n);
        plan.forward(side.data(), spec.data());
        for (std::size_t k = 0; k < spec.size(); ++k) spec[k] *= mask_of(k);
        plan.inverse_destroying(spec.data(), side.data());
    }
    const double boost = 1.0 + amount * 0.25;
    for (FrameCount f = 0; f < n; ++f) {
        const double mid = (audio(f, 0) + audio(f, 1)) * 0.5;
        const double s = side[f] * boost;
        audio(f, 0) = mid + s;
        audio(f, 1) = mid - s;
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
    width_inplace(out, sample_rate, amount);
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
    if (width_on) width_inplace(out, sample_rate, clip(setting_number(s, "width"), 0.0, 1.0));
    if (!all_finite(out)) throw FloatingPointError("Finish produced non-finite output");
    return out;
}

}  // namespace velmora::processors
