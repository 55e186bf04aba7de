/*
 * Gathers whole-track statistics in two steps: BlockShare::measure works out the figures of one
 * block on its own, and RunningStats::add folds them into the running totals. update does both
 * with a share it keeps for reuse; callers that measure blocks side by side call add themselves,
 * in file order. The getters then derive levels, spectral shares, resonances and stereo figures
 * from the totals without altering them. The spectral results are ratios of summed bin powers, so
 * they rest on how add_spectrum sorts each bin.
 */
#include "velmora/analysis/running_stats.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/numfmt.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace velmora::analyzer {

namespace {

// Edges are 1500 * 2^(i/6), built once on first use: edge 6 is 3000 Hz and the last, edge 14,
// about 7559.5 Hz. That is below PRESENCE_HI_HZ, so the presence energy takes in a narrow strip
// that no bin holds.
const std::array<double, PRESENCE_BIN_COUNT + 1>& presence_edges() {
    static const auto edges = [] {
        std::array<double, PRESENCE_BIN_COUNT + 1> e{};
        for (std::size_t i = 0; i <= PRESENCE_BIN_COUNT; ++i)
            e[i] = PRESENCE_LO_HZ * std::pow(2.0, static_cast<double>(i) / 6.0);
        return e;
    }();
    return edges;
}

// Median of a copy; the mean of the two middle values for an even count. values non-empty.
double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

double presence_bin_edge_hz(std::size_t i) { return presence_edges().at(i); }

double presence_bin_centre_hz(std::size_t i) {
    // The geometric mean is the middle on a logarithmic axis: bin 0 runs from 1500 to about 1683.7
    // Hz and reports 1589.2.
    return numfmt::round_to(std::sqrt(presence_bin_edge_hz(i) * presence_bin_edge_hz(i + 1)), 1);
}

Json HarshnessPeak::to_json() const { return Json{{"freq", freq}, {"prominence_db", prominence_db}}; }

Json peaks_to_json(const std::vector<HarshnessPeak>& peaks) {
    Json out = Json::array();
    for (const auto& p : peaks) out.push_back(p.to_json());
    return out;
}

std::array<double, BAND_COUNT> per_octave_balance(const std::array<double, BAND_COUNT>& band_energy,
                                                  double total_energy) {
    std::array<double, BAND_COUNT> out{};  // all 0.0: the answer whenever nothing is measurable
    if (!(total_energy > 0.0)) return out;

    std::array<double, BAND_COUNT> share{};
    double share_sum = 0.0;
    for (std::size_t i = 0; i < BAND_COUNT; ++i) {
        share[i] = band_energy[i] / total_energy;
        share_sum += share[i];
    }
    if (!(share_sum > 0.0)) return out;

    // Density per octave, divided by the tilt reference so a tilted spectrum reads flat.
    const auto& width = band_octaves();
    const auto& tilt = band_tilt_ref_db();
    std::array<double, BAND_COUNT> flat{};
    double weighted = 0.0;
    double width_sum = 0.0;
    for (std::size_t i = 0; i < BAND_COUNT; ++i) {
        // Dividing by the width turns a share into a density, so a wide band gains nothing from
        // its width. The tilt is in dB of power: a reference of -3 dB divides by about 0.5 and so
        // doubles the band.
        flat[i] = (share[i] / width[i]) / std::pow(10.0, tilt[i] / 10.0);
        weighted += flat[i] * width[i];
        width_sum += width[i];
    }
    // Mean density weighted by octave width. The total energy cancels in flat / reference, so a
    // band at twice the reference reads 10 * log10(2) = 3.0 dB however loud the track is.
    const double reference = weighted / width_sum;
    if (!(reference > 0.0)) return out;

    for (std::size_t i = 0; i < BAND_COUNT; ++i) {
        if (!(flat[i] > 0.0)) {
            out[i] = SPECTRAL_DB_FLOOR;
            continue;
        }
        const double db = std::max(SPECTRAL_DB_FLOOR, 10.0 * std::log10(flat[i] / reference));
        out[i] = numfmt::round_to(db, 1);
    }
    return out;
}

void RunningStats::update(const FloatBuffer& block, double sr) {
    share_.measure(block.data(), block.frames(), block.channels(), sr);
    add(share_);
}
void RunningStats::update(const AudioBuffer& block, double sr) {
    share_.measure(block.data(), block.frames(), block.channels(), sr);
    add(share_);
}

RunningStats::BlockShare::BlockShare() = default;
RunningStats::BlockShare::~BlockShare() = default;
// The FFT is held by unique_ptr, so shares move but do not copy. A move hands over the vectors but
// merely copies the counts, so a moved-from share has to be measured again before it goes to add.
RunningStats::BlockShare::BlockShare(BlockShare&&) noexcept = default;
RunningStats::BlockShare& RunningStats::BlockShare::operator=(BlockShare&&) noexcept = default;

void RunningStats::BlockShare::measure(const float* x, std::size_t frames, std::size_t channels, double sr) {
    measure_frames(x, frames, channels, sr);
}
void RunningStats::BlockShare::measure(const double* x, std::size_t frames, std::size_t channels, double sr) {
    measure_frames(x, frames, channels, sr);
}

// Overwrites the previous block's results but keeps the buffers' capacity. It touches no running
// total, which is what lets separate shares be measured at the same time.
template <typename T>
void RunningStats::BlockShare::measure_frames(const T* x, std::size_t n, std::size_t C, double sr) {
    if (!(sr > 0.0) || !std::isfinite(sr))
        throw ValueError("sample rate must be a finite number above 0, got " + numfmt::float_repr(sr));
    // Stored before the early return: after an empty block the vectors still hold the previous
    // block's values, and add relies on the zero count to ignore them.
    frames_ = n;
    channels_ = C;
    sr_ = sr;
    if (n == 0 || C == 0) return;
    const double Cd = static_cast<double>(C);

    // Energy, per-channel DC sums and the sample peak.
    double sq = 0.0;
    double peak = 0.0;
    ch_sum_.assign(C, 0.0);
    for (std::size_t f = 0; f < n; ++f) {
        for (std::size_t c = 0; c < C; ++c) {
            const double v = static_cast<double>(x[f * C + c]);
            sq += v * v;
            ch_sum_[c] += v;
            peak = std::max(peak, std::fabs(v));
        }
    }
    sq_ = sq;
    peak_ = peak;

    // The mono signal of the block, kept as the channel sum (the mono fold needs the sum).
    frame_sum_.resize(n);
    for (std::size_t f = 0; f < n; ++f) {
        double s = 0.0;
        for (std::size_t c = 0; c < C; ++c) s += static_cast<double>(x[f * C + c]);
        frame_sum_[f] = s;
    }

    // Power spectrum of the whole block per channel, unwindowed, averaged over channels.
    if (!fft_ || fft_->size() != n) fft_ = std::make_unique<dsp::RealFft>(n);
    const std::size_t bins = n / 2 + 1;
    power_.assign(bins, 0.0);
    samples_.resize(n);
    spectrum_.resize(bins);
    for (std::size_t c = 0; c < C; ++c) {
        for (std::size_t f = 0; f < n; ++f) samples_[f] = static_cast<double>(x[f * C + c]);
        fft_->forward(samples_.data(), spectrum_.data());
        for (std::size_t k = 0; k < bins; ++k) power_[k] += std::norm(spectrum_[k]);
    }
    for (double& p : power_) p /= Cd;

    // RMS of each full 1024-sample frame of the mono signal; a short tail is dropped.
    frame_rms_.clear();
    for (std::size_t start = 0; start + NOISE_FRAME_SIZE <= n; start += NOISE_FRAME_SIZE) {
        double ms = 0.0;
        for (std::size_t i = start; i < start + NOISE_FRAME_SIZE; ++i) {
            const double m = frame_sum_[i] / Cd;
            ms += m * m;
        }
        const double rms = std::sqrt(ms / static_cast<double>(NOISE_FRAME_SIZE));
        // Digital silence is left out because noise_floor_db takes a logarithm, and silent gaps
        // would otherwise fill the quietest tenth.
        if (rms > 0.0) frame_rms_.push_back(rms);
    }

    // Correlation of the first two channels.
    correlated_ = false;
    if (C >= 2) {
        const double mean_l = ch_sum_[0] / static_cast<double>(n);
        const double mean_r = ch_sum_[1] / static_cast<double>(n);
        double lr = 0.0, ll = 0.0, rr = 0.0;
        for (std::size_t f = 0; f < n; ++f) {
            const double l = static_cast<double>(x[f * C]) - mean_l;
            const double r = static_cast<double>(x[f * C + 1]) - mean_r;
            lr += l * r;
            ll += l * l;
            rr += r * r;
        }
        const double denom = std::sqrt(ll * rr);
        // A silent or constant channel does not vary about its mean, so the quotient would be 0 /
        // 0. Such a block stays uncorrelated and add leaves it out of the average.
        if (denom > 1e-12) {
            correlated_ = true;
            correlation_ = lr / denom;
        }
    }
}

void RunningStats::add(const BlockShare& b) {
    const std::size_t n = b.frames_;
    const std::size_t C = b.channels_;
    if (n == 0 || C == 0) return;
    if (dc_sum_.empty()) dc_sum_.assign(C, 0.0);
    n_frames_ += n;
    // Dividing by the channels here lets rms divide by frames alone. Two channels held at 0.5 add
    // 0.5 per frame, halved to 0.25, and the RMS comes out as 0.5.
    sum_sq_ += b.sq_ / static_cast<double>(C);
    for (std::size_t c = 0; c < C && c < dc_sum_.size(); ++c) dc_sum_[c] += b.ch_sum_[c];
    if (b.peak_ > true_peak_) true_peak_ = b.peak_;
    add_spectrum(b.power_, n, b.sr_);
    frame_rms_.insert(frame_rms_.end(), b.frame_rms_.begin(), b.frame_rms_.end());
    // Mono fold over all channels; correlation of the first two only.
    if (C >= 2) {
        for (double s : b.frame_sum_) mono_fold_energy_ += s * s;
        stereo_energy_ += b.sq_;
        if (b.correlated_) {
            corr_sum_ += b.correlation_;
            ++corr_count_;
        }
    }
}

// The total takes every bin, but a bin goes to at most one band and one presence bin, the first
// that matches, lower edge inclusive and upper exclusive. At 48000 Hz and 4096 frames, bin 128 is
// exactly 1500 Hz and lands in presence bin 0.
void RunningStats::add_spectrum(const std::vector<double>& power, std::size_t n, double sr) {
    const auto& edges = presence_edges();
    const double nd = static_cast<double>(n);
    for (std::size_t k = 0; k < power.size(); ++k) {
        const double p = power[k];
        total_energy_ += p;
        const double f = static_cast<double>(k) * sr / nd;
        for (std::size_t b = 0; b < BAND_COUNT; ++b) {
            if (f >= SPECTRAL_BANDS[b].lo_hz && f < SPECTRAL_BANDS[b].hi_hz) {
                band_energy_[b] += p;
                break;
            }
        }
        if (f >= PRESENCE_LO_HZ && f < PRESENCE_HI_HZ) {
            presence_energy_ += p;
            for (std::size_t i = 0; i < PRESENCE_BIN_COUNT; ++i) {
                if (f >= edges[i] && f < edges[i + 1]) {
                    presence_bins_[i] += p;
                    break;
                }
            }
        }
    }
}

double RunningStats::rms() const {
    if (n_frames_ == 0) return 0.0;
    return std::sqrt(sum_sq_ / static_cast<double>(n_frames_));
}

std::vector<double> RunningStats::dc_offset() const {
    if (dc_sum_.empty() || n_frames_ == 0) return {0.0};
    std::vector<double> out(dc_sum_.size());
    for (std::size_t c = 0; c < out.size(); ++c) out[c] = dc_sum_[c] / static_cast<double>(n_frames_);
    return out;
}

double RunningStats::noise_floor_db() const {
    if (frame_rms_.empty()) return -96.0;
    std::vector<double> sorted = frame_rms_;
    std::sort(sorted.begin(), sorted.end());
    // Integer division, but at least one value: 95 values use the 9 quietest, 5 use one. The mean
    // is taken over linear RMS and only then turned into dB.
    const std::size_t take = std::max<std::size_t>(1, sorted.size() / 10);
    const double mean = std::accumulate(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(take), 0.0) /
                        static_cast<double>(take);
    return 20.0 * std::log10(mean);  // every recorded value is > 0
}

SpectralShares RunningStats::spectral_balance() const {
    SpectralShares s;
    if (total_energy_ == 0.0) return s;
    // The index is a position in SPECTRAL_BANDS, so the fields below depend on that table's order.
    // The shares may sum to less than 1, as the total also counts bins that fall in no band.
    auto share = [&](std::size_t b) { return numfmt::round_to(band_energy_[b] / total_energy_, 4); };
    s.sub = share(0);
    s.bass = share(1);
    s.mid = share(2);
    s.hi_mid = share(3);
    s.high = share(4);
    return s;
}

std::array<double, BAND_COUNT> RunningStats::spectral_balance_db() const {
    return per_octave_balance(band_energy_, total_energy_);
}

double RunningStats::presence_band_ratio() const {
    if (total_energy_ == 0.0) return 0.0;
    return numfmt::round_to(presence_energy_ / total_energy_, 4);
}

std::vector<HarshnessPeak> RunningStats::harshness_peaks() const { return resonance_peaks(presence_bins_); }

std::vector<HarshnessPeak> resonance_peaks(const std::array<double, PRESENCE_BIN_COUNT>& energies) {
    std::vector<double> bins(energies.begin(), energies.end());
    const bool any = std::any_of(bins.begin(), bins.end(), [](double e) { return e > 0.0; });
    if (!any) return {};

    // With 14 bins this averages the 7th and 8th smallest, so it is 0 only when at least 8 bins
    // are empty.
    double median = median_of(bins);
    if (!(median > 0.0)) {
        // Mostly empty zone: measure prominence against the bins that hold energy.
        double sum = 0.0;
        std::size_t count = 0;
        for (double e : bins)
            if (e > 0.0) {
                sum += e;
                ++count;
            }
        // A bin can be at most as many times this mean as there are non-empty bins. 6 dB is a
        // factor of about 3.98, so three or fewer such bins give no peak.
        median = sum / static_cast<double>(count);
        if (!(median > 0.0)) return {};
    }

    std::vector<HarshnessPeak> peaks;
    for (std::size_t i = 0; i < PRESENCE_BIN_COUNT; ++i) {
        if (!(bins[i] > 0.0)) continue;
        const double prominence = 10.0 * std::log10(bins[i] / median);
        // The threshold sees the unrounded value: 5.96 dB is dropped although it would round to
        // 6.0.
        if (prominence >= HARSHNESS_MIN_PROMINENCE_DB)
            peaks.push_back({presence_bin_centre_hz(i), numfmt::round_to(prominence, 1)});
    }
    // The sort compares rounded values, and being stable it keeps the ascending frequency of the
    // loop above for equal ones.
    std::stable_sort(peaks.begin(), peaks.end(),
                     [](const HarshnessPeak& a, const HarshnessPeak& b) { return a.prominence_db > b.prominence_db; });
    return peaks;
}

double RunningStats::stereo_correlation() const {
    if (corr_count_ == 0) return 1.0;
    return corr_sum_ / static_cast<double>(corr_count_);
}

// Identical channels give (2v)^2 / 2v^2 = 2 and opposite ones 0. Single-channel blocks add to
// neither sum, so a mono track has no ratio.
std::optional<double> RunningStats::mono_fold_ratio() const {
    if (stereo_energy_ == 0.0) return std::nullopt;
    return mono_fold_energy_ / stereo_energy_;
}

}  // namespace velmora::analyzer
