#include "velmora/processors/deesser.hpp"

#include "velmora/dsp/biquad.hpp"
#include "velmora/dsp/butter.hpp"
#include "velmora/errors.hpp"
#include "velmora/processors/settings.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace velmora::processors {

namespace {

// Block-rate gain reductions (dB) from the detector: peak per block, half the overshoot
// above the threshold up to the maximum, smoothed by attack/release.
std::vector<double> block_reductions(const std::vector<double>& detector, std::size_t block, int rate,
                                     double threshold, double max_reduction_db, double attack_ms,
                                     double release_ms) {
    const std::size_t n = detector.size();
    const std::size_t blocks = (n + block - 1) / block;
    const double dt = static_cast<double>(block) / rate;
    const double attack = std::exp(-dt / std::max(attack_ms / 1000.0, 0.0001));
    const double release = std::exp(-dt / std::max(release_ms / 1000.0, 0.0001));
    std::vector<double> g_out(blocks);
    double g = 0.0;
    for (std::size_t k = 0; k < blocks; ++k) {
        // The padding past the end is zeros, which never beat a detector value (all > 0).
        double peak = 0.0;
        for (std::size_t i = k * block; i < std::min(n, (k + 1) * block); ++i) peak = std::max(peak, detector[i]);
        const double over = std::max(0.0, 20.0 * std::log10(peak / std::max(threshold, 1e-12)));
        const double target = std::min(max_reduction_db, 0.5 * over);
        const double coeff = target > g ? attack : release;
        g = coeff * g + (1.0 - coeff) * target;
        g_out[k] = g;
    }
    return g_out;
}

// Linear interpolation of block values placed at the block centres k*B + B/2, held flat
// before the first centre and after the last.
std::vector<double> to_sample_rate(const std::vector<double>& g, std::size_t block, std::size_t n) {
    std::vector<double> out(n, g.front());
    if (g.size() == 1) return out;
    const double b = static_cast<double>(block);
    const double first = b / 2.0;
    const double last = static_cast<double>(g.size() - 1) * b + b / 2.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i);
        if (x <= first) out[i] = g.front();
        else if (x >= last) out[i] = g.back();
        else {
            const auto k = static_cast<std::size_t>((x - first) / b);
            const double xk = static_cast<double>(k) * b + b / 2.0;
            const double slope = (g[k + 1] - g[k]) / b;
            out[i] = slope * (x - xk) + g[k];
        }
    }
    return out;
}

}  // namespace

std::size_t deess_block_size(double attack_ms, int sample_rate) {
    const double raw = attack_ms / 1000.0 * sample_rate / 4.0;
    if (!std::isfinite(raw)) throw ValueError("attack_ms must be finite");
    return static_cast<std::size_t>(std::nearbyint(clip(raw, 8.0, 256.0)));  // ties to even
}

namespace {

// The de-esser on `audio` in place (the check for a no-op is the caller's).
void de_ess_inplace(AudioBuffer& audio, int sample_rate, double freq, double q, double threshold_db,
                    double max_reduction_db, double attack_ms, double release_ms) {
    const double rate = sample_rate;
    const double centre = clip(freq, 1000.0, 0.45 * rate);
    const double quality = clip(q, 1.0, 8.0);
    const double threshold = std::pow(10.0, threshold_db / 20.0);
    const std::size_t block = deess_block_size(attack_ms, sample_rate);
    const FrameCount n = audio.frames();
    const ChannelCount channels = audio.channels();

    // The gain of every frame; made first, so the detector is gone before the filtering starts.
    std::vector<double> gain;
    {
        // Detector: resonant band-pass over the mean of the channels.
        std::vector<double> detector(n);
        for (FrameCount f = 0; f < n; ++f) {
            double sum = 0.0;
            for (ChannelCount c = 0; c < channels; ++c) sum += audio(f, c);
            detector[f] = sum / static_cast<double>(channels);
        }
        dsp::SosState state(1, {0.0, 0.0});
        dsp::sosfilt_inplace({dsp::iirpeak(centre, quality, rate)}, detector.data(), n, 1, state);
        for (auto& d : detector) d = std::fabs(d) + 1e-12;
        gain = to_sample_rate(
            block_reductions(detector, block, sample_rate, threshold, max_reduction_db, attack_ms, release_ms), block,
            n);
    }
    // Reductions held flat repeat, and so does their gain.
    double last_db = std::numeric_limits<double>::quiet_NaN(), last_gain = 1.0;
    for (double& g : gain) {
        if (!(g == last_db)) {
            last_db = g;
            last_gain = std::pow(10.0, -g / 20.0);
        }
        g = last_gain;
    }

    // Only the band above the split is turned down: out = (x - high) + high * gain.
    const double split = clip(0.7 * centre, 700.0, std::min(10000.0, 0.45 * rate));
    const dsp::Sos highpass = dsp::butter_highpass(2, split, rate);
    if (channels == 2) {
        // Both channels' high bands in one pass.
        const AudioBuffer high = dsp::sosfiltfilt(highpass, audio);
        double* x = audio.data();
        const double* h = high.data();
        for (FrameCount f = 0; f < n; ++f) {
            x[2 * f] = (x[2 * f] - h[2 * f]) + h[2 * f] * gain[f];
            x[2 * f + 1] = (x[2 * f + 1] - h[2 * f + 1]) + h[2 * f + 1] * gain[f];
        }
        return;
    }
    std::vector<double> work;
    for (ChannelCount c = 0; c < channels; ++c) {
        const double* high = dsp::sosfiltfilt(highpass, audio.data() + c, n, channels, work);
        double* x = audio.data() + c;
        for (FrameCount f = 0; f < n; ++f) x[f * channels] = (x[f * channels] - high[f]) + high[f] * gain[f];
    }
}

bool de_ess_changes_nothing(const AudioBuffer& audio, double max_reduction_db) {
    return audio.empty() || audio.channels() == 0 || max_reduction_db <= 0.0;
}

}  // namespace

AudioBuffer de_ess(const AudioBuffer& audio, int sample_rate, double freq, double q, double threshold_db,
                   double max_reduction_db, double attack_ms, double release_ms) {
    if (de_ess_changes_nothing(audio, max_reduction_db)) return audio;
    AudioBuffer out(audio);
    de_ess_inplace(out, sample_rate, freq, q, threshold_db, max_reduction_db, attack_ms, release_ms);
    return out;
}

AudioBuffer de_ess(AudioBuffer&& audio, int sample_rate, double freq, double q, double threshold_db,
                   double max_reduction_db, double attack_ms, double release_ms) {
    AudioBuffer out(std::move(audio));
    if (de_ess_changes_nothing(out, max_reduction_db)) return out;
    de_ess_inplace(out, sample_rate, freq, q, threshold_db, max_reduction_db, attack_ms, release_ms);
    return out;
}

}  // namespace velmora::processors
