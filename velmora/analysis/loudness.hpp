#pragma once
// Loudness per ITU-R BS.1770-4 and loudness range per EBU Tech 3342: the one meter that
// both the full-buffer analysis and the streaming meter use, so both routes agree.
//
//   K-weighting   two biquads per channel: a high-frequency shelf (+4 dB) then the RLB
//                 high-pass, designed for any rate by the bilinear transform.
//   blocks        400 ms windows every 100 ms (75% overlap); window loudness is
//                 -0.691 + 10 log10(sum_c w_c * mean square_c), weights 1, 1, 1, 1.41, 1.41
//                 by channel position; a floor of 1e-20 makes silence -200.691 LUFS.
//   integrated    absolute gate at -70 LUFS, then a relative gate 10 LU below the
//                 loudness of the blocks that passed; -inf when nothing passes.
//   range (LRA)   3 s short-term windows every 1 s, absolute gate -70 LUFS, relative gate
//                 20 LU below, then the 95th minus the 10th percentile (nearest rank).
//
// `BlockAccumulator` is the stateful core: fed blocks of any size, it gives the same
// values as one long block, since every window is summed from the same weighted samples
// in the same order. `measure_loudness` runs it over a whole buffer.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/dsp/sos.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::loudness {

inline constexpr std::size_t MAX_CHANNELS = 5;
inline constexpr double LOUDNESS_OFFSET = -0.691;  ///< LUFS of a weighted mean square of 1
inline constexpr double ENERGY_FLOOR = 1e-20;      ///< keeps log10 finite on silence
inline constexpr double ABSOLUTE_GATE_LUFS = -70.0;
inline constexpr double RELATIVE_GATE_LU = 10.0;        ///< integrated: gate this far below
inline constexpr double RANGE_RELATIVE_GATE_LU = 20.0;  ///< loudness range: gate this far below
inline constexpr double BLOCK_SECONDS = 0.4;
inline constexpr double HOP_SECONDS = 0.1;
inline constexpr double SHORT_TERM_HOP_SECONDS = 1.0;  ///< short-term window = 3 hops = 3 s
inline constexpr std::size_t SHORT_TERM_HOPS = 3;

/// One second-order section, a0 normalised to 1: (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
using Biquad = dsp::Section;

/// The two K-weighting stages, applied shelf first.
struct KWeighting {
    Biquad shelf;     ///< pre-filter: high shelf, about +4 dB above 2 kHz
    Biquad highpass;  ///< RLB weighting: second-order high-pass near 38 Hz
};

/// Stage 1 for `sample_rate` Hz: the high shelf. Throws like k_weighting.
Biquad k_weighting_shelf(double sample_rate);
/// Stage 2 for `sample_rate` Hz: the RLB high-pass. Throws like k_weighting.
Biquad k_weighting_highpass(double sample_rate);

/// Both K-weighting stages for `sample_rate` Hz. At 48 kHz it equals the coefficient table of
/// BS.1770-4. Throws ValueError "sample_rate must be positive" for a rate <= 0 or not finite,
/// and "loudness measurement needs a sample rate above 3364 Hz" below that (the shelf's
/// frequency would lie beyond Nyquist and the filter would be unstable).
KWeighting k_weighting(double sample_rate);

/// ValueError "loudness measurement supports 1 to 5 channels" unless 1 <= channels <=
/// MAX_CHANNELS: asked at the door of every command that measures, before a sample is read.
void require_measurable_channels(std::size_t channels);

/// The loudest integrated loudness a meter can read from audio whose true peak is `true_peak`
/// (linear): every one of five channels at that level after K-weighting, which raises no
/// frequency by more than 6 dB. -infinity for a peak of 0; NaN for a peak that is NaN.
double loudest_reading_lufs(double true_peak);

/// Weight of the channel at `channel` (0-based, below MAX_CHANNELS): 1.0 for the first
/// three, 1.41 for the fourth and fifth.
double channel_weight(std::size_t channel);

/// -0.691 + 10 log10(max(energy, 1e-20)).
double energy_to_lufs(double energy);
/// 10^((lufs + 0.691) / 10), the inverse of energy_to_lufs above the floor.
double lufs_to_energy(double lufs);

/// `seconds` at `sample_rate` as whole frames, to the nearest with halves to even, at least 1
/// (0.4 s -> 17,640 at 44.1 kHz; 0.1 s -> 1,102 at 11,025 Hz).
std::size_t seconds_to_frames(double seconds, double sample_rate);

/// Integrated loudness from 400 ms block loudness values: blocks at or above -70 LUFS pass
/// the absolute gate; those also at or above (their energy-mean loudness - 10 LU) are
/// averaged by energy. -infinity when there are no blocks or none pass.
double gated_loudness(std::span<const double> block_lufs);

/// Loudness range in LU from 3 s short-term values: absolute gate -70 LUFS, relative gate
/// 20 LU below the energy mean of those passing, then L95 - L10 with the percentile taken
/// at sorted index round((n - 1) p). 0.0 when nothing passes the gates.
double loudness_range(std::span<const double> short_term_lufs);

/// A bounded stand-in for a list of window loudness values, for streams of any length: per
/// bin of 1/BINS_PER_LU LU from the absolute gate (-70 LUFS) up to TOP_LUFS (one more bin
/// holds everything above), the number of windows and the sum of their energies. Windows
/// below the absolute gate are counted nowhere, so that gate is exact. Every energy sum
/// above a relative gate is exact except that of the one bin the gate falls in, which is
/// taken whole when its windows' energy mean reaches the gate and left out otherwise: only
/// windows within 0.01 LU of the gate may be judged otherwise than by the list, so on
/// material whose windows spread over more than a few LU the integrated loudness moves by
/// far less than 0.01 LU. Percentiles of the range are read within their bin's 0.01 LU.
/// Memory: about 180 KB, whatever the length.
class LoudnessHistogram {
public:
    static constexpr int BINS_PER_LU = 100;
    /// Far beyond the loudest audio a chain makes (a full-scale square on five channels reads
    /// about +9 LUFS); above it the one last bin gives up the 0.01 LU resolution.
    static constexpr double TOP_LUFS = 40.0;

    LoudnessHistogram();

    /// One window, by its mean weighted power (the energy that energy_to_lufs reads).
    void add(double energy);
    std::size_t windows() const noexcept { return windows_; }  ///< windows that passed the absolute gate

    /// gated_loudness of the windows added (-infinity when none passes).
    double integrated_lufs() const;
    /// loudness_range of the windows added as short-term values (0.0 when none passes); each
    /// percentile is read as the energy mean of the bin that holds it.
    double range_lu() const;

private:
    /// The relative gate `below_lu` under the energy mean of every window, and its bin; false
    /// when no window passed the absolute gate.
    bool relative_gate(double below_lu, double& gate, std::size_t& bin) const;
    /// Whether bin `b` counts above the relative gate `gate` that falls in bin `gate_bin`.
    bool passes(std::size_t b, double gate, std::size_t gate_bin) const;
    std::size_t bin_of(double lufs) const noexcept;

    std::vector<std::uint64_t> counts_;
    std::vector<double> energies_;
    std::size_t windows_ = 0;
};

/// Streaming K-weighted block loudness. Feed interleaved frames of a fixed channel count
/// with `add`; complete 400 ms windows (and, when asked, 3 s short-term windows) become
/// loudness values as soon as their last frame arrives. Windows start every hop from the
/// first frame; a trailing partial window is never measured.
///
/// Memory: weighted power of under two windows plus one block, filter states, and one
/// double per 100 ms (plus one per second with short-term values), or with Keep::Histogram
/// a fixed histogram or two instead of the values.
class BlockAccumulator {
public:
    /// How the window values are kept: every value (`List`), or only a LoudnessHistogram of
    /// them (`Histogram`: memory independent of the length; no values to read back, the
    /// integrated loudness and range from the histogram).
    enum class Keep { List, Histogram };

    /// Throws like k_weighting or, for a channel count outside
    /// 1 ... MAX_CHANNELS, "loudness measurement supports 1 to 5 channels".
    BlockAccumulator(double sample_rate, ChannelCount channels, bool with_short_term = false, Keep keep = Keep::List);

    /// `frames` interleaved frames of channels() samples each, as float or double.
    void add(const float* interleaved, FrameCount frames);
    void add(const double* interleaved, FrameCount frames);

    ChannelCount channels() const noexcept { return channels_; }
    FrameCount window_frames() const noexcept { return window_; }
    FrameCount hop_frames() const noexcept { return hop_; }
    FrameCount frames_seen() const noexcept { return frames_seen_; }
    /// Weighted frames held for windows not yet complete (bounded by two windows plus
    /// the last block, whatever the stream's length).
    FrameCount pending_frames() const noexcept { return power_end_; }

    /// Loudness of every complete 400 ms window, in order; window k covers frames
    /// [k * hop, k * hop + window). Empty with Keep::Histogram.
    const std::vector<double>& block_loudness() const noexcept { return blocks_; }
    /// Loudness of every complete 3 s window, one per second (empty unless asked for, and
    /// with Keep::Histogram).
    const std::vector<double>& short_term_loudness() const noexcept { return short_term_; }
    /// Room for `windows` block values, so a list of known length grows in one allocation.
    void reserve_blocks(std::size_t windows);

    /// gated_loudness of the blocks so far (from the histogram with Keep::Histogram).
    double integrated_lufs() const;
    /// loudness_range of the short-term values so far (likewise).
    double loudness_range_lu() const;

private:
    /// Frames per slice of a long call, whose K-weighting, powers and window sums run side by
    /// side, and the slices of powers held before the consumed ones are dropped.
    static constexpr FrameCount kPipelineFrames = 65536;
    static constexpr FrameCount kPipelineRoomSlices = 4;

    template <typename T>
    void add_frames(const T* interleaved, FrameCount frames);
    /// `frames` frames K-weighted into `out`, the filter states carried.
    template <typename T>
    void weigh(const T* interleaved, FrameCount frames, std::vector<double>& out);
    /// Powers of `frames` weighted frames into `out`, with their short-term sums.
    void add_powers(const double* weighted, FrameCount frames, double* out);
    /// Where the powers of `frames` more frames go: after the held ones, the buffer grown (or
    /// the consumed frames dropped) when it has no room for them.
    double* power_room(FrameCount frames);
    /// Every complete window within the first `held` powers.
    void consume_windows(std::size_t held);
    /// Drops the consumed frames once they outnumber a window, so frame-by-frame feeding moves
    /// each value a bounded number of times.
    void drop_consumed();
    /// One complete 400 ms window of mean weighted power `energy`.
    void add_block(double energy);

    ChannelCount channels_;
    FrameCount window_;
    FrameCount hop_;
    FrameCount frames_seen_ = 0;
    KWeighting weighting_;
    dsp::Sos sos_;                       ///< shelf, then high-pass
    std::vector<dsp::SosState> state_;   ///< per channel: the cascade's carried state
    std::vector<double> weighted_;       ///< scratch: one block (or slice) after K-weighting
    std::vector<double> weighted_next_;  ///< scratch: the next slice of a long call
    double weights_[MAX_CHANNELS];

    std::vector<double> power_;    ///< weighted power per frame: [0, power_end_) held, the rest room
    std::size_t power_start_ = 0;  ///< first frame of power_ still needed
    std::size_t power_end_ = 0;    ///< frames of power_ held
    std::vector<double> blocks_;
    Keep keep_;
    std::optional<LoudnessHistogram> block_gate_;  ///< with Keep::Histogram
    std::optional<LoudnessHistogram> range_gate_;  ///< with Keep::Histogram and short-term values

    bool with_short_term_;
    FrameCount st_hop_ = 0;
    FrameCount st_filled_ = 0;     ///< frames summed into st_sum_ so far
    double st_sum_ = 0.0;          ///< weighted power of the current 1 s hop
    std::vector<double> st_hops_;  ///< sums of the last SHORT_TERM_HOPS complete hops
    std::vector<double> short_term_;
};

struct LoudnessMeasurement {
    double integrated_lufs;    ///< LUFS; -infinity when no block passes (silence, under 400 ms)
    double loudness_range_lu;  ///< LU; 0.0 when no short-term window passes (e.g. under 3 s)
};

/// Integrated loudness and loudness range of a whole buffer (1 to 5 channels). An empty
/// buffer gives -infinity and 0.0. Throws like BlockAccumulator's constructor.
LoudnessMeasurement measure_loudness(const FloatBuffer& audio, double sample_rate);
LoudnessMeasurement measure_loudness(const AudioBuffer& audio, double sample_rate);

}  // namespace velmora::loudness
