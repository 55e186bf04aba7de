#include "velmora/processors/deesser.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/fresh_memory.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/biquad.hpp"
#include "velmora/dsp/butter.hpp"
#include "velmora/dsp/sos.hpp"
#include "velmora/processors/deesser_gain.hpp"
#include "velmora/processors/settings.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace velmora::processors {

namespace {

// Block-rate gain reductions (dB) from the detector's peak per block: the gain computer
// stepped once per block, its coefficients for a step of one block.
std::vector<double> block_reductions(const std::vector<double>& block_peaks, std::size_t block, int rate,
                                     double threshold, double max_reduction_db, double attack_ms, double release_ms) {
    const double dt = static_cast<double>(block) / rate;
    const double attack = std::exp(-dt / std::max(attack_ms / 1000.0, 0.0001));
    const double release = std::exp(-dt / std::max(release_ms / 1000.0, 0.0001));
    DeEsserGain gain(threshold, max_reduction_db, attack, release);
    std::vector<double> g_out(block_peaks.size());
    for (std::size_t k = 0; k < block_peaks.size(); ++k) g_out[k] = gain.step(block_peaks[k]);
    return g_out;
}

// The linear gain of every frame from block reductions (dB) placed at the block centres
// k*B + B/2: interpolated linearly between centres, held flat before the first and after the
// last. Asked frame by frame in order, so reductions held flat reuse their gain. Copies share
// the reductions (which must outlive them) and keep a cache of their own.
class FrameGains {
public:
    FrameGains(const std::vector<double>& g, std::size_t block)
        : g_(g),
          b_(static_cast<double>(block)),
          first_(b_ / 2.0),
          last_(static_cast<double>(g_.size() - 1) * b_ + b_ / 2.0) {}

    double at(std::size_t i) {
        const double db = reduction_at(i);
        if (!(db == last_db_)) {
            last_db_ = db;
            last_gain_ = reduction_gain(db);
        }
        return last_gain_;
    }

private:
    double reduction_at(std::size_t i) const {
        if (g_.size() == 1) return g_.front();
        const double x = static_cast<double>(i);
        if (x <= first_) return g_.front();
        if (x >= last_) return g_.back();
        const auto k = static_cast<std::size_t>((x - first_) / b_);
        const double xk = static_cast<double>(k) * b_ + b_ / 2.0;
        const double slope = (g_[k + 1] - g_[k]) / b_;
        return slope * (x - xk) + g_[k];
    }

    const std::vector<double>& g_;
    double b_, first_, last_;
    double last_db_ = std::numeric_limits<double>::quiet_NaN(), last_gain_ = 1.0;
};

}  // namespace

std::size_t deess_block_size(double attack_ms, int sample_rate) {
    const double raw = attack_ms / 1000.0 * sample_rate / 4.0;
    if (!std::isfinite(raw)) throw ValueError("attack_ms must be finite");
    return static_cast<std::size_t>(std::nearbyint(clip(raw, 8.0, 256.0)));  // ties to even
}

DeEsser::DeEsser(FrameCount frames, ChannelCount channels, int sample_rate, double freq, double q, double threshold_db,
                 double max_reduction_db, double attack_ms, double release_ms)
    : rate_(sample_rate),
      threshold_(std::pow(10.0, threshold_db / 20.0)),
      max_reduction_db_(max_reduction_db),
      attack_ms_(attack_ms),
      release_ms_(release_ms),
      block_(deess_block_size(attack_ms, sample_rate)),
      detector_state_(1, {0.0, 0.0}),
      work_(channels),
      high_(channels, nullptr) {
    const double rate = sample_rate;
    const double centre = clip(freq, 1000.0, 0.45 * rate);
    // Per-frame gains come from block reductions, so no track-long detector or gain curve is kept.
    detector_band_ = {dsp::iirpeak(centre, clip(q, 1.0, 8.0), rate)};
    // Only the band above the split is turned down: out = (x - high) + high * gain.
    const double split = clip(0.7 * centre, 700.0, std::min(10000.0, 0.45 * rate));
    highpass_ = dsp::butter_highpass(2, split, rate);
    // The bands' storage comes from this thread: a block a worker takes from the heap would
    // stay with that worker's own heap when freed. Its fresh pages are first written by the
    // whole pool, not by the channels' tasks.
    for (auto& w : work_) {
        w.reserve(frames + 2 * dsp::sosfiltfilt_padlen(highpass_));
        zero_on_pool(w.data(), w.capacity() * sizeof(double));
    }
    for (auto& w : work_) bands_.push_back(std::make_unique<dsp::ZeroPhaseInPieces>(highpass_, frames, w));
    peaks_.assign((frames + block_ - 1) / block_, 0.0);
}

// The resonant band-pass over the mean of the channels, its state carried from chunk to chunk
// (so the values are those of one long run), in magnitude plus 1e-12, kept as the peak of each
// block; one pass per frame, with the arithmetic of sosfilt's section. The padding past the end
// counts as zeros, which never beat a detector value (all > 0).
void DeEsser::detect(const double* data, FrameCount frames) {
    const ChannelCount channels = work_.size();
    const dsp::Section& q = detector_band_[0];
    double z0 = detector_state_[0][0], z1 = detector_state_[0][1];
    std::size_t block = detected_ / block_, in_block = detected_ % block_;
    for (FrameCount i = 0; i < frames; ++i) {
        double sum = 0.0;
        for (ChannelCount c = 0; c < channels; ++c) sum += data[i * channels + c];
        const double x = sum / static_cast<double>(channels);
        const double y = q.b0 * x + z0;
        z0 = q.b1 * x - q.a1 * y + z1;
        z1 = q.b2 * x - q.a2 * y;
        double& p = peaks_[block];
        p = std::max(p, std::fabs(y) + 1e-12);
        if (++in_block == block_) ++block, in_block = 0;
    }
    detector_state_[0] = {z0, z1};
    detected_ += frames;
}

void DeEsser::feed(ChannelCount c, const double* data, FrameCount frames) {
    bands_[c]->forward(data + c, frames, work_.size());
}

void DeEsser::finish_band(ChannelCount c) {
    if (high_[c] == nullptr) high_[c] = bands_[c]->finish();
}

void DeEsser::apply(AudioBuffer& audio) {
    const FrameCount n = audio.frames();
    const ChannelCount channels = audio.channels();
    parallel_for(channels, [&](std::size_t c) { finish_band(c); });
    const std::vector<double> reductions =
        block_reductions(peaks_, block_, rate_, threshold_, max_reduction_db_, attack_ms_, release_ms_);
    const FrameGains gain(reductions, block_);

    // Stretches of frames on the pool, each with its own copy of the gains' cache; every frame's
    // gain is the same for all channels, so it is worked out once.
    constexpr FrameCount kStretch = 32768;
    const std::vector<const double*>& high = high_;
    parallel_for_stretches(n, kStretch, [&](FrameCount begin, FrameCount end) {
        FrameGains g = gain;
        double* x = audio.data();
        for (FrameCount f = begin; f < end; ++f) {
            const double gf = g.at(f);
            for (ChannelCount c = 0; c < channels; ++c) {
                double& v = x[f * channels + c];
                v = (v - high[c][f]) + high[c][f] * gf;
            }
        }
    });
}

namespace {

// The de-esser on `audio` in place (the check for a no-op is the caller's): the detector and
// each channel's band only read the audio, so they are tasks of the worker pool side by side.
void de_ess_inplace(AudioBuffer& audio, int sample_rate, double freq, double q, double threshold_db,
                    double max_reduction_db, double attack_ms, double release_ms) {
    DeEsser d(audio.frames(), audio.channels(), sample_rate, freq, q, threshold_db, max_reduction_db, attack_ms,
              release_ms);
    parallel_for(audio.channels() + 1, [&](std::size_t task) {
        if (task == 0) {
            d.detect(audio.data(), audio.frames());
        } else {
            d.feed(task - 1, audio.data(), audio.frames());
            d.finish_band(task - 1);
        }
    });
    d.apply(audio);
}

}  // namespace

bool de_ess_changes_nothing(const AudioBuffer& audio, double max_reduction_db) {
    return audio.empty() || audio.channels() == 0 || max_reduction_db <= 0.0;
}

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
