#include "velmora/processors/haas.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/processors/defaults.hpp"
#include "velmora/processors/settings.hpp"

#include <bit>
#include <cmath>

namespace velmora::processors {

namespace {

// The cubic Hermite value at position p of a history read through `at` (an index already
// clamped into [0, limit]).
template <typename At>
double hermite(const At& at, std::size_t limit, double p) {
    const double j = std::floor(p);
    const double t = p - j;
    auto value = [&](double i) {
        const double k = clip(i, 0.0, static_cast<double>(limit));
        return at(static_cast<std::size_t>(k));
    };
    const double xm1 = value(j - 1.0), x0 = value(j), x1 = value(j + 1.0), x2 = value(j + 2.0);
    return x0 + 0.5 * t * (x1 - xm1 + t * (2.0 * xm1 - 5.0 * x0 + 4.0 * x1 - x2 + t * (3.0 * (x0 - x1) + x2 - xm1)));
}

}  // namespace

double haas_hermite(const std::vector<double>& history, std::size_t limit, double p) {
    return hermite([&history](std::size_t k) { return history[k]; }, limit, p);
}

AudioBuffer apply_haas(const AudioBuffer& audio, int sample_rate, const Json& settings) {
    AudioBuffer out(audio);
    apply_haas_inplace(out, sample_rate, settings);
    return out;
}

void apply_haas_inplace(AudioBuffer& audio, int sample_rate, const Json& settings) {
    if (audio.channels() == 0) throw ValueError("audio must have shape (frames, channels)");
    for (double v : audio.samples())
        if (!std::isfinite(v)) throw ValueError("audio must contain only finite values");
    if (sample_rate <= 0) throw ValueError("sample_rate must be positive");
    if (audio.channels() == 1) return;
    if (audio.channels() > 2) throw ValueError("Haas requires exactly two channels");
    if (!settings.is_null() && !settings.is_object()) throw TypeError("Haas settings must be an object or null");
    const Json s = overlay(haas_defaults(), settings);
    if (setting_flag(s, "bypass")) return;

    const Json& mode_value = s["mode"];
    const bool side_comb = mode_value == "side_comb";
    if (!side_comb && mode_value != "wide_comb") throw ValueError("mode must be 'side_comb' or 'wide_comb'");
    const double delay_ms = setting_number(s, "delay_ms");
    if (!std::isfinite(delay_ms) || delay_ms < 1.0 || delay_ms > 20.0)
        throw ValueError("delay_ms must be between 1 and 20");
    double depth = setting_number(s, "depth");
    if (!std::isfinite(depth)) throw ValueError("depth must be finite");
    depth = clip(depth, 0.0, 1.0);

    const double rate = sample_rate;
    const double target = delay_ms * rate / 1000.0;
    const double alpha = 1.0 - std::exp(-1.0 / (rate * 0.02));  // 20 ms glide
    const FrameCount n = audio.frames();

    // Input frame k sits in history slot k + 2; slot i + 2 is still 0 when frame i reads. The
    // delay glides up to `target` from below, so frame i reads no slot before i - target - 1:
    // the history is a ring of the last few thousand slots (slot k at k & mask), not the track.
    const std::size_t ring = std::bit_ceil(static_cast<std::size_t>(std::ceil(target)) + 16);
    const std::size_t mask = ring - 1;
    std::vector<double> hist_l(ring, 0.0), hist_r(ring, 0.0);
    const auto left = [&hist_l, mask](std::size_t k) { return hist_l[k & mask]; };
    const auto right = [&hist_r, mask](std::size_t k) { return hist_r[k & mask]; };
    const double trim_side = 1.0 / std::sqrt(1.0 + depth * depth);
    const double g = depth / std::sqrt(1.0 + depth * depth);
    const double trim_wide = 1.0 / std::sqrt(1.0 + g * g);
    double d = 0.0;
    for (FrameCount i = 0; i < n; ++i) {
        d = d + alpha * (target - d);
        const double p = static_cast<double>(i) + 2.0 - d;
        hist_l[(i + 2) & mask] = 0.0;
        hist_r[(i + 2) & mask] = 0.0;
        const double dl = hermite(left, i + 2, p);
        const double dr = hermite(right, i + 2, p);
        const double l = audio(i, 0), r = audio(i, 1);
        // A tiny alternating offset keeps the delay line out of denormals on silence.
        const double eps = i % 2 == 0 ? 1e-20 : -1e-20;
        hist_l[(i + 2) & mask] = l + eps;
        hist_r[(i + 2) & mask] = r - eps;
        if (side_comb) {
            const double mid = (l + r) * 0.5;
            const double side = (l - r) * 0.5;
            const double side_out = side + depth * ((dl - dr) * 0.5);
            audio(i, 0) = mid + side_out * trim_side;
            audio(i, 1) = mid - side_out * trim_side;
        } else {
            audio(i, 0) = (l + g * dr) * trim_wide;
            audio(i, 1) = (r + g * dl) * trim_wide;
        }
    }
}

}  // namespace velmora::processors
