#include "velmora/processors/transient.hpp"

#include "velmora/core/fresh_memory.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/butter.hpp"
#include "velmora/dsp/sos.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::processors {

namespace {

double follower_coeff(double time_ms, int rate) { return std::exp(-1.0 / (time_ms * 0.001 * rate)); }

}  // namespace

AudioBuffer shape_kick_transients(const AudioBuffer& audio, int sample_rate, double cut_hz, double boost_db,
                                  double fast_ms, double slow_ms) {
    if (boost_db == 0.0) return audio;
    return shape_kick_transients(AudioBuffer(audio), sample_rate, cut_hz, boost_db, fast_ms, slow_ms);
}

AudioBuffer shape_kick_transients(AudioBuffer&& input, int sample_rate, double cut_hz, double boost_db, double fast_ms,
                                  double slow_ms) {
    AudioBuffer audio(std::move(input));
    if (boost_db == 0.0) return audio;
    const ChannelCount channels = audio.channels();
    if (channels == 0) return audio;
    KickTransients shaper(audio.frames(), channels, sample_rate, cut_hz);
    // Each channel's low band a task of the worker pool.
    parallel_for(channels, [&](std::size_t c) { shaper.feed(c, audio.data(), audio.frames()); });
    shaper.apply(audio, sample_rate, boost_db, fast_ms, slow_ms);
    return audio;
}

KickTransients::KickTransients(FrameCount frames, ChannelCount channels, int sample_rate, double cut_hz)
    : lowpass_(dsp::butter_lowpass(4, cut_hz, sample_rate)), work_(channels) {
    // The bands' storage comes from this thread: a block a worker takes from the heap would
    // stay with that worker's own heap when freed. Its fresh pages are first written by the
    // whole pool, not by the channels' tasks.
    for (auto& w : work_) {
        w.reserve(frames + 2 * dsp::sosfiltfilt_padlen(lowpass_));
        zero_on_pool(w.data(), w.capacity() * sizeof(double));
    }
    for (auto& w : work_) bands_.push_back(std::make_unique<dsp::ZeroPhaseInPieces>(lowpass_, frames, w));
}

void KickTransients::feed(ChannelCount c, const double* data, FrameCount frames) {
    bands_[c]->forward(data + c, frames, work_.size());
}

void KickTransients::apply(AudioBuffer& audio, int sample_rate, double boost_db, double fast_ms, double slow_ms) {
    const FrameCount n = audio.frames();
    const ChannelCount channels = audio.channels();
    // The rest of each channel's zero-phase low band, each channel a task of the worker pool.
    std::vector<const double*> bands(channels);
    parallel_for(channels, [&](std::size_t c) { bands[c] = bands_[c]->finish(); });
    auto low = [&bands](FrameCount f, ChannelCount c) { return bands[c][f]; };

    // transient[n] = max(0, fast[n] - slow[n]), both one-pole followers from zero state of
    // the channel-mean magnitude of the low band. The followers run twice, once for the
    // strongest transient and once to apply the gains, rather than keeping a track-long curve;
    // the first run notes their states at the start of every block, so the second runs the
    // blocks side by side on the worker pool, each from its noted states (the same values).
    const double a_fast = follower_coeff(fast_ms, sample_rate);
    const double a_slow = follower_coeff(slow_ms, sample_rate);
    struct Followers {
        double fast = 0.0, slow = 0.0;
    };
    auto each_transient = [&](FrameCount from, FrameCount to, Followers& state, auto&& visit) {
        double fast = state.fast, slow = state.slow;
        for (FrameCount f = from; f < to; ++f) {
            double sum = 0.0;
            for (ChannelCount c = 0; c < channels; ++c) sum += std::fabs(low(f, c));
            const double m = sum / static_cast<double>(channels);
            fast = (1.0 - a_fast) * m + a_fast * fast;
            slow = (1.0 - a_slow) * m + a_slow * slow;
            visit(f, std::max(0.0, fast - slow));
        }
        state = {fast, slow};
    };
    constexpr FrameCount kBlock = 65536;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    std::vector<Followers> at_block(blocks);
    double peak = 0.0;
    Followers running;
    for (std::size_t b = 0; b < blocks; ++b) {
        at_block[b] = running;
        each_transient(b * kBlock, std::min(n, (b + 1) * kBlock), running,
                       [&peak](FrameCount, double t) { peak = std::max(peak, t); });
    }
    if (!(peak > 0.0)) return;

    // The strongest transient gets the whole boost, the others a share in proportion.
    const double extra = std::pow(10.0, boost_db / 20.0) - 1.0;
    parallel_for(blocks, [&](std::size_t b) {
        Followers state = at_block[b];
        each_transient(b * kBlock, std::min(n, (b + 1) * kBlock), state, [&](FrameCount f, double t) {
            const double gain = 1.0 + (t / peak) * extra;
            for (ChannelCount c = 0; c < channels; ++c) {
                const double l = low(f, c);
                double& x = audio(f, c);
                x = l * gain + (x - l);
            }
        });
    });
}

}  // namespace velmora::processors
