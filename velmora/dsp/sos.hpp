#pragma once
// Second-order sections: the one way the engine runs IIR filters.
//
// A cascade of biquads is numerically safer than one high-order polynomial (root-to-
// polynomial conversion loses precision from order 4 up), so every design here returns
// sections and every runner takes them.
//
// Each section runs in direct form II transposed, the same arithmetic as the usual
// `sosfilt`: for input x and state (z0, z1)
//     y  = b0*x + z0
//     z0 = b1*x - a1*y + z1
//     z1 = b2*x - a2*y
// which is y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2] from zero state.

#include "velmora/core/audio_buffer.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace velmora::dsp {

/// One biquad with a0 normalised to 1: (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct Section {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0;
    double a1 = 0.0, a2 = 0.0;
};

/// A cascade of sections, applied first to last.
using Sos = std::vector<Section>;

/// Filter state: two values per section.
using SosState = std::vector<std::array<double, 2>>;

/// Runs `n` samples at `data`, `stride` apart, through the cascade in place. `state` holds
/// one pair per section: the initial conditions on entry, the final ones on return, so
/// consecutive blocks filter exactly like one long signal.
void sosfilt_inplace(const Sos& sos, double* data, std::size_t n, std::size_t stride, SosState& state) noexcept;
/// Both channels of n interleaved stereo frames in place, each from and back into its own
/// state: the same result as sosfilt_inplace on each channel with stride 2.
void sosfilt_inplace_stereo(const Sos& sos, double* data, std::size_t frames, SosState& left, SosState& right) noexcept;
/// The same from `from` (interleaved stereo, float or double, widened exactly) into `to`, so that
/// reading the input overlaps the filtering instead of being a pass of its own.
template <typename In>
void sosfilt_stereo(const Sos& sos, const In* from, double* to, std::size_t frames, SosState& left,
                    SosState& right) noexcept;

/// x filtered causally from zero state.
std::vector<double> sosfilt(const Sos& sos, const std::vector<double>& x);
/// The same in single precision throughout (coefficients rounded to float).
std::vector<float> sosfilt(const Sos& sos, const std::vector<float>& x);
/// x filtered causally from `state` (one pair per section), which is left holding the final state.
std::vector<double> sosfilt(const Sos& sos, const std::vector<double>& x, SosState& state);

/// Initial conditions for a step response in steady state: filtering a constant c from
/// state `c * zi` gives c * gain(DC) from the first sample on.
SosState sosfilt_zi(const Sos& sos);

/// Length of the odd extension that `sosfiltfilt` adds at each end:
/// 3 * (2 * sections + 1), less one per first-order section (b2 == a2 == 0).
std::size_t sosfiltfilt_padlen(const Sos& sos);

/// Zero-phase filtering: the cascade forwards and then backwards over x extended by an odd
/// reflection of `sosfiltfilt_padlen` samples at each end, each pass starting in steady
/// state for its first sample; the extension is cut off again. The magnitude response is
/// squared, the phase zero. Throws ValueError when x has `sosfiltfilt_padlen` samples or fewer.
std::vector<double> sosfiltfilt(const Sos& sos, const std::vector<double>& x);

/// The same for n samples read `stride` apart (one channel of an interleaved buffer): the
/// filtered samples are left contiguous in `work` (storage reused between calls), and the
/// returned pointer is the first of them. Same refusal.
const double* sosfiltfilt(const Sos& sos, const double* x, std::size_t n, std::size_t stride,
                          std::vector<double>& work);

/// The same for a signal of n samples handed over in consecutive pieces, for a caller that makes
/// it piece by piece: the forward pass runs over each piece as it comes, the end's extension
/// and the backward pass once the last has come. The values are those of sosfiltfilt.
class ZeroPhaseInPieces {
public:
    /// Refuses n <= sosfiltfilt_padlen(sos) as sosfiltfilt does. `sos` and `work` must outlive
    /// this; `work` ends up holding the filtered samples.
    ZeroPhaseInPieces(const Sos& sos, std::size_t n, std::vector<double>& work);
    /// The next `count` samples, `stride` apart. The first piece holds more samples than the
    /// edge extension (or all n).
    void forward(const double* x, std::size_t count, std::size_t stride);
    /// Once all n samples have come: the filtered samples, contiguous in `work`.
    const double* finish();

private:
    const Sos& sos_;
    std::size_t n_, edge_, seen_ = 0;
    std::vector<double>& work_;
    SosState zi_, state_;
    std::vector<double> last_;  // the last edge + 1 samples handed over
};

/// Every channel of a frames x channels buffer, causally from zero state.
AudioBuffer sosfilt(const Sos& sos, const AudioBuffer& audio);
/// The same, in place.
void sosfilt_inplace(const Sos& sos, AudioBuffer& audio);
/// Every channel of a frames x channels buffer, zero-phase (same refusal as above).
AudioBuffer sosfiltfilt(const Sos& sos, const AudioBuffer& audio);

}  // namespace velmora::dsp
