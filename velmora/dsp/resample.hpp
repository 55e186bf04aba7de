#pragma once
// Polyphase resampling by whole factors.
//
// resample_poly(x, up, down) reduces up/down by their gcd, then filters with a low-pass FIR
// of 20*max(up, down) + 1 taps (Kaiser, beta 5.0, cutoff at the lower rate's Nyquist),
// scaled by `up`. Output sample k sits at input time k*down/up; samples beyond both ends
// count as zero; the output has ceil(n*up/down) samples. A caller may pass its own FIR,
// which is scaled by `up` as well. Arithmetic runs in the sample type T.

#include "velmora/core/audio_buffer.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace velmora::dsp {

/// The default anti-aliasing FIR for (up, down) after gcd reduction, unscaled.
std::vector<double> resample_default_fir(std::size_t up, std::size_t down);

/// The resampler of one channel of n samples, for computing any range of its output without
/// holding all of it (the same samples resample_poly gives).
template <typename T>
class PolyphaseResampler {
public:
    /// up, down >= 1; `fir` null for the default filter.
    PolyphaseResampler(std::size_t n, std::size_t up, std::size_t down, const std::vector<double>* fir = nullptr);
    std::size_t output_length() const noexcept { return n_out_; }
    /// Outputs [o_begin, o_end) of resampling x (n samples) into out (o_end - o_begin samples).
    /// x points at input sample x_first and must hold at least input_range(o_begin, o_end), so
    /// a caller may pass only a slice of the input (with x_first its first index).
    void compute(const T* x, std::size_t o_begin, std::size_t o_end, T* out, std::size_t x_first = 0) const;
    /// The input samples [first, last) that outputs [o_begin, o_end) read (empty for none).
    std::pair<std::size_t, std::size_t> input_range(std::size_t o_begin, std::size_t o_end) const;

private:
    // compute() for up 1 and down above 1; `one` computes a single output the plain way.
    template <typename One>
    void decimate(const T* x, std::size_t o_begin, std::size_t o_end, T* out, std::size_t x_first,
                  const One& one) const;

    std::size_t n_ = 0, up_ = 1, down_ = 1, n_out_ = 0, n_pre_remove_ = 0;
    std::vector<T> h_;
};

/// One channel. up, down >= 1. With up == down after reduction the input is copied.
template <typename T>
std::vector<T> resample_poly(const std::vector<T>& x, std::size_t up, std::size_t down);
template <typename T>
std::vector<T> resample_poly(const std::vector<T>& x, std::size_t up, std::size_t down, const std::vector<double>& fir);

/// Every channel of a frames x channels buffer.
template <typename T>
Frames<T> resample_poly(const Frames<T>& x, std::size_t up, std::size_t down);
template <typename T>
Frames<T> resample_poly(const Frames<T>& x, std::size_t up, std::size_t down, const std::vector<double>& fir);

}  // namespace velmora::dsp

namespace velmora::dsp {

/// Interpolation by a whole factor: the same values as resample_poly(x, up, 1) with the
/// default FIR, summed from the oldest input sample to the newest, computed phase by phase
/// in blocks so that the inner loops vectorise. For hot paths (true-peak detection).
template <typename T>
std::vector<T> upsample_poly(const std::vector<T>& x, std::size_t up);
/// The same into `out` (resized to x.size() * up), reusing its storage between calls.
template <typename T>
void upsample_poly(const std::vector<T>& x, std::size_t up, std::vector<T>& out);

/// The largest gain of interpolation by `up` on any one output phase: the largest sum of
/// absolute taps of one phase of the FIR as the resampler scales it (the default FIR when
/// `fir` is null); 1 for up 1, which copies. Every interpolated sample is at most this times
/// the largest |input| within the filter's reach of it (10 input samples for the default FIR).
double interpolation_gain(std::size_t up, const std::vector<double>* fir = nullptr);

}  // namespace velmora::dsp
