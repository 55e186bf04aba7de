#pragma once
// Block-wise accumulator of the track analysis: RMS, sample peak, DC offset, noise floor,
// band energies, presence-zone resonances, stereo correlation and mono-fold energy.
//
// Both analysis routes create one, feed it every decoded block in file order and read
// the results afterwards. Memory is bounded except for the frame RMS list (one double per
// 1024 frames). Results may be read at any time and reflect the blocks seen so far.
// One thread only.

#include "velmora/analysis/bands.hpp"
#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/json.hpp"
#include "velmora/dsp/fft.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::analyzer {

/// Frames per RMS frame of the noise-floor estimate (frames never span blocks).
inline constexpr std::size_t NOISE_FRAME_SIZE = 1024;
/// Sixth-octave bins of the presence zone, from 1500 Hz up.
inline constexpr std::size_t PRESENCE_BIN_COUNT = 14;
inline constexpr double PRESENCE_LO_HZ = 1500.0;  ///< presence zone, inclusive
inline constexpr double PRESENCE_HI_HZ = 7600.0;  ///< presence zone, exclusive
/// Prominence over the median presence bin from which a bin is a resonance (dB).
inline constexpr double HARSHNESS_MIN_PROMINENCE_DB = 6.0;

/// Lower edge of presence bin i (i may be PRESENCE_BIN_COUNT for the last upper edge), Hz.
double presence_bin_edge_hz(std::size_t i);
/// Reported frequency of presence bin i: sqrt(lo*hi) rounded to 1 decimal, Hz.
double presence_bin_centre_hz(std::size_t i);

/// One resonance of the presence zone.
struct HarshnessPeak {
    double freq = 0.0;           ///< bin centre, Hz, 1 decimal
    double prominence_db = 0.0;  ///< over the median bin energy, dB, 1 decimal

    Json to_json() const;  ///< {"freq", "prominence_db"}
};

/// Json array of peaks, in the given order.
Json peaks_to_json(const std::vector<HarshnessPeak>& peaks);

/// Resonances of the presence zone from its 14 bin energies: bins with energy whose
/// prominence over the median bin (or, when that is 0, over the mean of the non-empty
/// bins) is at least 6 dB, most prominent first, ties in ascending frequency.
std::vector<HarshnessPeak> resonance_peaks(const std::array<double, PRESENCE_BIN_COUNT>& bins);

/// Per-octave balance from raw band energies and the total spectral energy: dB per octave
/// against the tilt reference, each rounded to 1 decimal and floored at -60.0; all 0.0
/// when the total, the shares or the reference are not positive.
std::array<double, BAND_COUNT> per_octave_balance(const std::array<double, BAND_COUNT>& band_energy,
                                                  double total_energy);

class RunningStats {
public:
    RunningStats() = default;

    /// Adds one block (frames x channels) at sample rate `sr` Hz. Every block of one
    /// file must have the same channel count (DC sums stay sized by the first block).
    /// A block of zero frames changes nothing. Throws ValueError for a sample rate that
    /// is not a finite number above 0. No finish step is needed: results are read directly.
    void update(const FloatBuffer& block, double sr);
    void update(const AudioBuffer& block, double sr);

    /// One block's share of the statistics, measured apart from the running totals, so that
    /// blocks can be measured side by side (each into a share of its own) and then added in
    /// the file's order: the totals are exactly those update() gives block by block.
    class BlockShare {
    public:
        BlockShare();
        ~BlockShare();
        BlockShare(BlockShare&&) noexcept;
        BlockShare& operator=(BlockShare&&) noexcept;
        /// `frames` interleaved frames of `channels` at `x`; refuses `sr` as update does.
        void measure(const float* x, std::size_t frames, std::size_t channels, double sr);
        void measure(const double* x, std::size_t frames, std::size_t channels, double sr);

    private:
        friend class RunningStats;
        template <typename T>
        void measure_frames(const T* x, std::size_t n, std::size_t C, double sr);

        std::size_t frames_ = 0, channels_ = 0;
        double sr_ = 0.0, sq_ = 0.0, peak_ = 0.0;
        std::vector<double> ch_sum_;     // per channel
        std::vector<double> frame_sum_;  // channel sum per frame
        std::vector<double> power_;      // bin power averaged over channels
        std::vector<double> frame_rms_;  // the block's non-zero 1024-frame mono RMS values
        bool correlated_ = false;        // the block has a correlation of channels 0 and 1
        double correlation_ = 0.0;
        std::unique_ptr<dsp::RealFft> fft_;  // reused while the block length stays the same
        std::vector<double> samples_;        // one channel, contiguous
        std::vector<dsp::Complex> spectrum_;
    };
    /// Adds a measured block; blocks in the file's order.
    void add(const BlockShare& share);

    std::uint64_t n_frames() const noexcept { return n_frames_; }
    /// Largest absolute sample over all channels (a sample peak; no oversampling).
    double true_peak() const noexcept { return true_peak_; }

    /// sqrt(sum of squares / frames), where each block adds its squared samples divided by
    /// its channel count; 0.0 before any frame.
    double rms() const;
    /// Per-channel mean; one 0.0 before any block.
    std::vector<double> dc_offset() const;
    /// dB of the mean of the quietest tenth (at least one) of the non-zero frame RMS
    /// values; -96.0 when none was recorded.
    double noise_floor_db() const;
    /// Band energy / total spectral energy, rounded to 4 decimals; all 0.0 without energy.
    SpectralShares spectral_balance() const;
    /// Per-octave balance of the bands (see per_octave_balance), in table order.
    std::array<double, BAND_COUNT> spectral_balance_db() const;
    /// Presence-zone energy / total, rounded to 4 decimals; 0.0 without energy.
    double presence_band_ratio() const;
    /// Presence bins at least 6 dB above the median bin, most prominent first.
    std::vector<HarshnessPeak> harshness_peaks() const;
    /// Mean per-block Pearson correlation of channels 0 and 1; 1.0 when no block had one.
    double stereo_correlation() const;
    /// Energy of the channel sum / energy of all channels; none when that is 0.
    std::optional<double> mono_fold_ratio() const;

    /// Raw accumulators, for callers that need more than the rounded results.
    const std::array<double, BAND_COUNT>& band_energy() const noexcept { return band_energy_; }
    double total_energy() const noexcept { return total_energy_; }

private:
    void add_spectrum(const std::vector<double>& channel_power, std::size_t n, double sr);

    std::uint64_t n_frames_ = 0;
    double sum_sq_ = 0.0;         // sum over blocks of squared samples / channels
    double true_peak_ = 0.0;      // sample peak, linear
    std::vector<double> dc_sum_;  // per channel, sized by the first block
    std::array<double, BAND_COUNT> band_energy_{};
    double presence_energy_ = 0.0;
    std::array<double, PRESENCE_BIN_COUNT> presence_bins_{};
    double total_energy_ = 0.0;      // every bin, DC and out-of-band included
    std::vector<double> frame_rms_;  // one per full 1024-frame mono frame with RMS > 0
    double corr_sum_ = 0.0;
    std::uint64_t corr_count_ = 0;
    double mono_fold_energy_ = 0.0;  // sum over frames of (sum of channels)^2
    double stereo_energy_ = 0.0;     // sum of all squared samples, multichannel blocks

    BlockShare share_;  // update's own, kept to avoid reallocation
};

}  // namespace velmora::analyzer
