#include "velmora/analysis/loudness.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/worker_pool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace velmora::loudness {

namespace {

constexpr const char* kRateTooLow = "loudness measurement needs a sample rate above 3364 Hz";

void require_rate(double sample_rate) {
    if (!std::isfinite(sample_rate) || sample_rate <= 0.0) throw ValueError("sample_rate must be positive");
}

/// Energy mean of loudness values, as loudness.
double energy_mean_lufs(const std::vector<double>& lufs) {
    double sum = 0.0;
    for (double l : lufs) sum += lufs_to_energy(l);
    return energy_to_lufs(sum / static_cast<double>(lufs.size()));
}

}  // namespace

// Both stages are the analogue prototypes behind the BS.1770 48 kHz table, mapped to any
// rate by the bilinear transform with the tangent pre-warp at the stage's own frequency.

Biquad k_weighting_shelf(double sample_rate) {
    require_rate(sample_rate);
    constexpr double f0 = 1681.974450955533;       // Hz
    constexpr double gain_db = 3.999843853973347;  // high-frequency gain
    constexpr double q = 0.7071752369554196;
    // With the shelf frequency at or above Nyquist the pre-warped design turns unstable and
    // every level reads as infinite; such rates are refused instead.
    if (sample_rate <= 2.0 * f0) throw ValueError(kRateTooLow);
    const double k = std::tan(std::numbers::pi * f0 / sample_rate);
    const double vh = std::pow(10.0, gain_db / 20.0);    // gain above the shelf
    const double vb = std::pow(vh, 0.4996667741545416);  // gain at the band edge
    const double a0 = 1.0 + k / q + k * k;
    Biquad s;
    s.b0 = (vh + vb * k / q + k * k) / a0;
    s.b1 = 2.0 * (k * k - vh) / a0;
    s.b2 = (vh - vb * k / q + k * k) / a0;
    s.a1 = 2.0 * (k * k - 1.0) / a0;
    s.a2 = (1.0 - k / q + k * k) / a0;
    return s;
}

Biquad k_weighting_highpass(double sample_rate) {
    require_rate(sample_rate);
    constexpr double f0 = 38.13547087602444;  // Hz
    constexpr double q = 0.5003270373238773;
    const double k = std::tan(std::numbers::pi * f0 / sample_rate);
    const double a0 = 1.0 + k / q + k * k;
    Biquad s;
    // The numerator stays 1, -2, 1 as in the reference table (unity gain is reached only
    // as the rate grows; the table's levels are defined with it).
    s.b0 = 1.0;
    s.b1 = -2.0;
    s.b2 = 1.0;
    s.a1 = 2.0 * (k * k - 1.0) / a0;
    s.a2 = (1.0 - k / q + k * k) / a0;
    return s;
}

KWeighting k_weighting(double sample_rate) {
    return {k_weighting_shelf(sample_rate), k_weighting_highpass(sample_rate)};
}

double channel_weight(std::size_t channel) { return channel < 3 ? 1.0 : 1.41; }

double energy_to_lufs(double energy) { return LOUDNESS_OFFSET + 10.0 * std::log10(std::max(energy, ENERGY_FLOOR)); }

double lufs_to_energy(double lufs) { return std::pow(10.0, (lufs - LOUDNESS_OFFSET) / 10.0); }

std::size_t seconds_to_frames(double seconds, double sample_rate) {
    const double frames = std::nearbyint(seconds * sample_rate);  // default mode: halves to even
    if (!(frames >= 1.0)) return 1;
    if (frames >= 9.0e15) throw ValueError("sample_rate is too large");
    return static_cast<std::size_t>(frames);
}

double gated_loudness(std::span<const double> block_lufs) {
    constexpr double none = -std::numeric_limits<double>::infinity();
    std::vector<double> absolute;
    for (double l : block_lufs) {
        if (l >= ABSOLUTE_GATE_LUFS) absolute.push_back(l);
    }
    if (absolute.empty()) return none;
    const double relative = energy_mean_lufs(absolute) - RELATIVE_GATE_LU;
    std::vector<double> gated;
    for (double l : absolute) {
        if (l >= relative) gated.push_back(l);
    }
    if (gated.empty()) return none;
    return energy_mean_lufs(gated);
}

double loudness_range(std::span<const double> short_term_lufs) {
    std::vector<double> absolute;
    for (double l : short_term_lufs) {
        if (l >= ABSOLUTE_GATE_LUFS) absolute.push_back(l);
    }
    if (absolute.empty()) return 0.0;
    const double relative = energy_mean_lufs(absolute) - RANGE_RELATIVE_GATE_LU;
    std::vector<double> gated;
    for (double l : absolute) {
        if (l >= relative) gated.push_back(l);
    }
    if (gated.empty()) return 0.0;
    std::sort(gated.begin(), gated.end());
    const double last = static_cast<double>(gated.size() - 1);
    const auto rank = [last](double p) { return static_cast<std::size_t>(std::floor(last * p + 0.5)); };
    return gated[rank(0.95)] - gated[rank(0.10)];
}

// ---- LoudnessHistogram ----------------------------------------------------------------------

namespace {
constexpr std::size_t kHistogramBins =
    static_cast<std::size_t>((LoudnessHistogram::TOP_LUFS - ABSOLUTE_GATE_LUFS) * LoudnessHistogram::BINS_PER_LU);
}  // namespace

LoudnessHistogram::LoudnessHistogram() : counts_(kHistogramBins + 1, 0), energies_(kHistogramBins + 1, 0.0) {}

std::size_t LoudnessHistogram::bin_of(double lufs) const noexcept {
    // lufs >= the absolute gate here; the last bin takes everything from the top up.
    if (!(lufs < TOP_LUFS)) return kHistogramBins;
    const auto bin = static_cast<std::size_t>(std::floor((lufs - ABSOLUTE_GATE_LUFS) * BINS_PER_LU));
    return std::min(bin, kHistogramBins - 1);
}

void LoudnessHistogram::add(double energy) {
    const double lufs = energy_to_lufs(energy);
    if (!(lufs >= ABSOLUTE_GATE_LUFS)) return;
    const std::size_t b = bin_of(lufs);
    ++counts_[b];
    energies_[b] += energy;
    ++windows_;
}

bool LoudnessHistogram::relative_gate(double below_lu, double& gate, std::size_t& bin) const {
    if (windows_ == 0) return false;
    double sum = 0.0;
    for (double e : energies_) sum += e;
    gate = energy_to_lufs(sum / static_cast<double>(windows_)) - below_lu;
    // A gate under the absolute one lets every counted window through: bin 0, whole.
    bin = gate >= ABSOLUTE_GATE_LUFS ? bin_of(gate) : 0;
    if (gate < ABSOLUTE_GATE_LUFS) gate = -std::numeric_limits<double>::infinity();
    return true;
}

bool LoudnessHistogram::passes(std::size_t b, double gate, std::size_t gate_bin) const {
    if (b != gate_bin) return b > gate_bin;
    return counts_[b] > 0 && energy_to_lufs(energies_[b] / static_cast<double>(counts_[b])) >= gate;
}

double LoudnessHistogram::integrated_lufs() const {
    constexpr double none = -std::numeric_limits<double>::infinity();
    double gate = 0.0;
    std::size_t gate_bin = 0;
    if (!relative_gate(RELATIVE_GATE_LU, gate, gate_bin)) return none;
    double sum = 0.0;
    std::uint64_t count = 0;
    for (std::size_t b = gate_bin; b < counts_.size(); ++b) {
        if (!passes(b, gate, gate_bin)) continue;
        sum += energies_[b];
        count += counts_[b];
    }
    if (count == 0) return none;
    return energy_to_lufs(sum / static_cast<double>(count));
}

double LoudnessHistogram::range_lu() const {
    double gate = 0.0;
    std::size_t gate_bin = 0;
    if (!relative_gate(RANGE_RELATIVE_GATE_LU, gate, gate_bin)) return 0.0;
    std::size_t first = counts_.size();
    std::uint64_t n = 0;
    for (std::size_t b = gate_bin; b < counts_.size(); ++b) {
        if (!passes(b, gate, gate_bin)) continue;
        first = std::min(first, b);
        n += counts_[b];
    }
    if (n == 0) return 0.0;
    // The value at sorted index round((n - 1) p), as loudness_range takes it: the energy mean
    // of the bin that holds that index.
    const auto at_rank = [&](double p) {
        const auto rank = static_cast<std::uint64_t>(std::floor(static_cast<double>(n - 1) * p + 0.5));
        std::uint64_t below = 0;
        for (std::size_t b = first; b < counts_.size(); ++b) {
            if (counts_[b] == 0) continue;
            below += counts_[b];
            if (rank < below) return energy_to_lufs(energies_[b] / static_cast<double>(counts_[b]));
        }
        return energy_to_lufs(energies_.back() / static_cast<double>(counts_.back()));  // not reached
    };
    return at_rank(0.95) - at_rank(0.10);
}

double loudest_reading_lufs(double true_peak) {
    double weights = 0.0;
    for (std::size_t c = 0; c < MAX_CHANNELS; ++c) weights += channel_weight(c);
    constexpr double kMostWeightingGain = 2.0;  // the shelf's +4 dB, with room to spare
    const double level = kMostWeightingGain * std::fabs(true_peak);
    return LOUDNESS_OFFSET + 10.0 * std::log10(weights) + 20.0 * std::log10(level);
}

void require_measurable_channels(std::size_t channels) {
    if (channels < 1 || channels > MAX_CHANNELS) throw ValueError("loudness measurement supports 1 to 5 channels");
}

// ---- BlockAccumulator ------------------------------------------------------------------------

BlockAccumulator::BlockAccumulator(double sample_rate, ChannelCount channels, bool with_short_term, Keep keep)
    : channels_(channels), keep_(keep), with_short_term_(with_short_term) {
    require_rate(sample_rate);
    require_measurable_channels(channels);
    window_ = seconds_to_frames(BLOCK_SECONDS, sample_rate);
    hop_ = seconds_to_frames(HOP_SECONDS, sample_rate);
    weighting_ = k_weighting(sample_rate);
    sos_ = {weighting_.shelf, weighting_.highpass};
    state_.assign(channels, dsp::SosState(sos_.size(), {0.0, 0.0}));
    for (std::size_t c = 0; c < MAX_CHANNELS; ++c) weights_[c] = channel_weight(c);
    if (with_short_term_) st_hop_ = seconds_to_frames(SHORT_TERM_HOP_SECONDS, sample_rate);
    if (keep_ == Keep::Histogram) {
        block_gate_.emplace();
        if (with_short_term_) range_gate_.emplace();
    }
}

void BlockAccumulator::reserve_blocks(std::size_t windows) {
    if (keep_ == Keep::List) blocks_.reserve(windows);
}

double BlockAccumulator::integrated_lufs() const {
    return block_gate_ ? block_gate_->integrated_lufs() : gated_loudness(blocks_);
}

double BlockAccumulator::loudness_range_lu() const {
    return range_gate_ ? range_gate_->range_lu() : loudness_range(short_term_);
}

void BlockAccumulator::add_block(double energy) {
    if (block_gate_)
        block_gate_->add(energy);
    else
        blocks_.push_back(energy_to_lufs(energy));
}

void BlockAccumulator::add(const float* interleaved, FrameCount frames) { add_frames(interleaved, frames); }
void BlockAccumulator::add(const double* interleaved, FrameCount frames) { add_frames(interleaved, frames); }

template <typename T>
void BlockAccumulator::add_frames(const T* interleaved, FrameCount frames) {
    if (frames == 0) return;
    if (frames < 2 * kPipelineFrames) {
        weigh(interleaved, frames, weighted_);
        add_powers(weighted_.data(), frames, power_room(frames));
        power_end_ += frames;
        consume_windows(power_end_);
    } else {
        // A long call in slices, three stages in step: while one thread K-weights slice j,
        // another turns slice j - 1 into powers and a third sums the windows complete by the end
        // of slice j - 2. Each stage still takes the slices in order with its own state, and
        // each window is summed from the same values in the same order, so the values are those
        // of one thread. Between steps (no stage running) the powers of the slice just made
        // join the held ones, and room is made for the next.
        weighted_.reserve(kPipelineFrames * channels_);  // on this thread's heap
        weighted_next_.reserve(kPipelineFrames * channels_);
        const FrameCount slices = (frames + kPipelineFrames - 1) / kPipelineFrames;
        const auto length = [frames](FrameCount j) { return std::min(kPipelineFrames, frames - j * kPipelineFrames); };
        std::vector<double>* buffers[2] = {&weighted_, &weighted_next_};
        for (FrameCount j = 0; j <= slices + 1; ++j) {
            if (j >= 2) power_end_ += length(j - 2);  // made by the step before
            double* powers = j >= 1 && j <= slices ? power_room(length(j - 1)) : nullptr;
            const std::size_t held = power_end_;
            parallel_for(3, [&](std::size_t stage) {
                if (stage == 0 && j < slices)
                    weigh(interleaved + j * kPipelineFrames * channels_, length(j), *buffers[j % 2]);
                else if (stage == 1 && powers != nullptr)
                    add_powers(buffers[(j - 1) % 2]->data(), length(j - 1), powers);
                else if (stage == 2 && j >= 2)
                    consume_windows(held);
            });
        }
    }
    frames_seen_ += frames;
    drop_consumed();
}

template <typename T>
void BlockAccumulator::weigh(const T* interleaved, FrameCount frames, std::vector<double>& out) {
    if (channels_ == 2) {
        out.resize(frames * channels_);
        dsp::sosfilt_stereo(sos_, interleaved, out.data(), frames, state_[0], state_[1]);
    } else {
        out.assign(interleaved, interleaved + frames * channels_);
        for (ChannelCount c = 0; c < channels_; ++c)
            dsp::sosfilt_inplace(sos_, out.data() + c, frames, channels_, state_[c]);
    }
}

double* BlockAccumulator::power_room(FrameCount frames) {
    if (power_.size() - power_end_ < frames && power_start_ > 0) {
        std::copy(power_.begin() + static_cast<std::ptrdiff_t>(power_start_),
                  power_.begin() + static_cast<std::ptrdiff_t>(power_end_), power_.begin());
        power_end_ -= power_start_;
        power_start_ = 0;
    }
    if (power_.size() - power_end_ < frames) {
        // Two windows and some hops beyond the call, so that blocks of one size stop growing it
        // once the first has passed, and many slices of a long call, so that dropping the
        // consumed frames (a copy of the held ones) is rare.
        const std::size_t room =
            frames < 2 * kPipelineFrames ? 2 * window_ + 4 * hop_ : kPipelineRoomSlices * kPipelineFrames;
        power_.resize(power_end_ + std::max(room, frames) + frames);
    }
    return power_.data() + power_end_;
}

void BlockAccumulator::add_powers(const double* weighted, FrameCount frames, double* out) {
    for (FrameCount f = 0; f < frames; ++f) {
        const double* frame = weighted + f * channels_;
        double power = 0.0;
        for (ChannelCount c = 0; c < channels_; ++c) power += weights_[c] * frame[c] * frame[c];
        out[f] = power;
        if (with_short_term_) {
            st_sum_ += power;
            if (++st_filled_ == st_hop_) {
                st_hops_.push_back(st_sum_);
                if (st_hops_.size() > SHORT_TERM_HOPS) st_hops_.erase(st_hops_.begin());
                if (st_hops_.size() == SHORT_TERM_HOPS) {
                    double sum = 0.0;
                    for (double h : st_hops_) sum += h;
                    const double energy = sum / static_cast<double>(SHORT_TERM_HOPS * st_hop_);
                    if (range_gate_)
                        range_gate_->add(energy);
                    else
                        short_term_.push_back(energy_to_lufs(energy));
                }
                st_sum_ = 0.0;
                st_filled_ = 0;
            }
        }
    }
}

void BlockAccumulator::consume_windows(std::size_t held) {
    // Each window is summed from its first value to its last; four overlapping windows are
    // summed side by side, as four independent chains of additions that a core overlaps.
    while (held - power_start_ >= window_ + 3 * hop_) {
        const double* w = power_.data() + power_start_;
        double sum[4] = {0.0, 0.0, 0.0, 0.0};
        for (FrameCount i = 0; i < window_; ++i) {
            sum[0] += w[i];
            sum[1] += w[hop_ + i];
            sum[2] += w[2 * hop_ + i];
            sum[3] += w[3 * hop_ + i];
        }
        for (double s : sum) add_block(s / static_cast<double>(window_));
        power_start_ += 4 * hop_;
    }
    while (held - power_start_ >= window_) {
        const double* w = power_.data() + power_start_;
        double sum = 0.0;
        for (FrameCount i = 0; i < window_; ++i) sum += w[i];
        add_block(sum / static_cast<double>(window_));
        power_start_ += hop_;
    }
}

void BlockAccumulator::drop_consumed() {
    if (power_start_ < window_) return;
    std::copy(power_.begin() + static_cast<std::ptrdiff_t>(power_start_),
              power_.begin() + static_cast<std::ptrdiff_t>(power_end_), power_.begin());
    power_end_ -= power_start_;
    power_start_ = 0;
}

template void BlockAccumulator::add_frames<float>(const float*, FrameCount);
template void BlockAccumulator::add_frames<double>(const double*, FrameCount);
template void BlockAccumulator::weigh<float>(const float*, FrameCount, std::vector<double>&);
template void BlockAccumulator::weigh<double>(const double*, FrameCount, std::vector<double>&);

namespace {

template <typename T>
LoudnessMeasurement measure_whole(const Frames<T>& audio, double sample_rate) {
    require_rate(sample_rate);
    if (audio.frames() == 0) return {-std::numeric_limits<double>::infinity(), 0.0};
    BlockAccumulator acc(sample_rate, audio.channels(), /*with_short_term=*/true);
    // In one call: its stages run side by side from end to end, its scratch a few slices long.
    acc.add(audio.data(), audio.frames());
    return {acc.integrated_lufs(), acc.loudness_range_lu()};
}

}  // namespace

LoudnessMeasurement measure_loudness(const FloatBuffer& audio, double sample_rate) {
    return measure_whole(audio, sample_rate);
}
LoudnessMeasurement measure_loudness(const AudioBuffer& audio, double sample_rate) {
    return measure_whole(audio, sample_rate);
}

}  // namespace velmora::loudness
