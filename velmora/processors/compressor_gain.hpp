#pragma once
// The feedback compressor's gain computer, one for the whole-buffer and the streaming route:
// the detector (the previous output frame without make-up), the side-chain high-pass, the soft
// knee and the program-dependent release, run frame by frame over interleaved doubles with the
// state one block hands to the next.
//
// The two routes round three steps differently and only the whole-buffer route caps the
// attack. Each difference is a member of the route's form (WholeBufferForm, StreamingForm), so
// that both keep their outputs bit for bit; they agree to about 1e-9.

#include "velmora/dsp/sos.hpp"

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace velmora::processors {

struct CompressorSettings {
    double threshold_db = -18.0;      ///< dBFS
    double ratio = 2.0;               ///< clamped to [1, 20]; 1 (or below) leaves audio untouched
    double attack_ms = 1.0;           ///< raised to at least 0.02; the form may cap it
    double release_ms = 100.0;        ///< clamped to [50, 1200]; stretched by the reduction
    double knee_db = 6.0;             ///< full width of the soft knee, dB; 0 is a hard knee
    double sc_hpf_hz = 80.0;          ///< side-chain high-pass, Hz; at least 1
    double pd_factor = 1.5;           ///< release time x (1 + pd_factor x |reduction dB|)
    std::optional<double> makeup_db;  ///< none: automatic, half a full-scale signal's reduction
};

/// The whole-buffer compressor's form.
struct WholeBufferForm {
    static constexpr double attack_max_ms = 30.0;
    /// Side chain: the bilinear section written out, run in direct form II.
    static constexpr bool butterworth_side_chain = false;
    /// Knee distance from the knee's lower edge: L - (T - K/2).
    static constexpr bool knee_from_threshold = false;
    /// Milliseconds to seconds as ms / 1000.
    static constexpr bool milliseconds_by_product = false;
};

/// The streaming compressor's form.
struct StreamingForm {
    static constexpr double attack_max_ms = std::numeric_limits<double>::infinity();
    /// Side chain: the Butterworth design's section, run in transposed direct form II.
    static constexpr bool butterworth_side_chain = true;
    /// Knee distance from the threshold: (L - T) + K/2.
    static constexpr bool knee_from_threshold = true;
    /// Milliseconds to seconds as ms x 0.001.
    static constexpr bool milliseconds_by_product = true;
};

/// Everything the loop needs, fixed before the first sample.
struct CompressorPlan {
    double rate = 0.0;
    double ratio = 1.0;  ///< clamped; exactly 1 means the compressor changes nothing
    double threshold_db = 0.0, knee_db = 0.0;
    double slope = 0.0;                         ///< 1 / ratio - 1
    double knee_lower = 0.0, knee_upper = 0.0;  ///< T - K/2 and T + K/2, dB
    double release_ms = 0.0, pd_factor = 0.0;
    double attack_coeff = 0.0;
    double makeup_db = 0.0;
    double makeup = 1.0;  ///< M, linear
    /// Side-chain magnitudes below this have a target of exactly 0 dB, so their level needs no
    /// logarithm (0 when no magnitude can be told apart that way).
    double quiet_below = 0.0;
    dsp::Section side_chain;  ///< second-order Butterworth high-pass
};

/// The plan for `settings` at `rate` Hz (finite and positive; the caller checks it) in `Form`.
template <class Form>
CompressorPlan plan_compressor(double rate, const CompressorSettings& settings);

namespace detail {

/// What one block hands to the next.
struct CompressorState {
    double envelope_db = 0.0;         ///< gain reduction, 0 or negative
    double w1 = 0.0, w2 = 0.0;        ///< side-chain filter's two state words
    std::vector<double> last_output;  ///< the previous output frame, one value per channel
};

}  // namespace detail

/// The compressor over `frames` frames of `x` (interleaved, `channels` wide) in place, with the
/// plan's ratio above 1. `first` marks the input's first block, whose first frame is detected
/// from the input itself; `state` carries from block to block, so that consecutive blocks come
/// out exactly as one block of them all would.
template <class Form>
void compress_frames(double* x, std::size_t frames, std::size_t channels, const CompressorPlan& plan,
                     detail::CompressorState& state, bool first);

}  // namespace velmora::processors
