#pragma once
// Real FFTs of any length, O(n log n), behind one wrapper so the library can be swapped.
//
// Conventions follow numpy.fft: forward unscaled, inverse scaled by 1/n.
// Plans are made once per length and cached; every call is thread-safe.

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

namespace velmora::dsp {

using Complex = std::complex<double>;

/// Spectrum of x, zero-padded or truncated to n points (n 0 means x.size()); n/2+1 bins.
std::vector<Complex> rfft(const std::vector<double>& x, std::size_t n = 0);

/// Real signal of n points from n/2+1 bins (extra bins ignored, missing ones taken as 0).
std::vector<double> irfft(const std::vector<Complex>& spectrum, std::size_t n);

/// Complex FFT (forward, unscaled) and inverse (scaled by 1/n).
std::vector<Complex> fft(const std::vector<Complex>& x);
std::vector<Complex> ifft(const std::vector<Complex>& x);

/// A reusable real transform of one length, for hot loops (one per thread).
class RealFft {
public:
    explicit RealFft(std::size_t n);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    std::size_t size() const noexcept { return n_; }
    /// in: n samples; out: n/2+1 bins.
    void forward(const double* in, Complex* out) noexcept;
    /// in: n/2+1 bins; out: n samples, scaled by 1/n.
    void inverse(const Complex* in, double* out) noexcept;
    /// The same, using `in` as the transform's scratch (its bins are destroyed) instead of a
    /// copy of it; for long transforms whose bins are not needed again.
    void inverse_destroying(Complex* in, double* out) noexcept;

private:
    std::size_t n_;
    void* forward_plan_;
    void* inverse_plan_;
    Complex* spec() noexcept { return reinterpret_cast<Complex*>(spec_.get()); }

    std::unique_ptr<double[]> real_;  // n samples, for planning only
    std::unique_ptr<double[]> spec_;  // n/2+1 bins (interleaved re, im), the inverse's working copy
};

/// A real transform of one length over buffers it owns, allocated aligned so the transform may
/// use the processor's vector instructions (several times faster than over arbitrary
/// pointers). Its results may differ from RealFft's in the last bits. One per thread.
class OwnedRealFft {
public:
    explicit OwnedRealFft(std::size_t n);
    ~OwnedRealFft();
    OwnedRealFft(const OwnedRealFft&) = delete;
    OwnedRealFft& operator=(const OwnedRealFft&) = delete;

    std::size_t size() const noexcept { return n_; }
    double* input() noexcept { return input_; }         ///< n samples, the forward's input
    Complex* spectrum() noexcept { return spectrum_; }  ///< n/2+1 bins
    double* output() noexcept { return output_; }       ///< n samples, the inverse's output

    /// input -> spectrum (unscaled); input is kept.
    void forward() noexcept;
    /// spectrum -> output, scaled by 1/n; the spectrum is destroyed.
    void inverse() noexcept;

private:
    std::size_t n_;
    double* input_;
    Complex* spectrum_;
    double* output_;
    void* forward_plan_;
    void* inverse_plan_;
};

/// Complex transforms of one length, in place over arrays the caller owns, for many arrays in
/// parallel: the plans are made once and may run on any thread at the same time. Arrays must
/// come from ComplexFft::allocate (aligned for the processor's vector instructions); an array
/// of several transforms' storage keeps every slot aligned.
class ComplexFft {
public:
    explicit ComplexFft(std::size_t n);
    ~ComplexFft();
    ComplexFft(const ComplexFft&) = delete;
    ComplexFft& operator=(const ComplexFft&) = delete;

    struct Free {
        void operator()(Complex* p) const noexcept;
    };
    using Array = std::unique_ptr<Complex[], Free>;
    /// Uninitialised storage for `slots` transforms of this length (slot i at i * size()).
    Array allocate(std::size_t slots) const;

    std::size_t size() const noexcept { return n_; }
    /// data -> its transform, unscaled (e^(-2 pi i jk / n)).
    void forward(Complex* data) const noexcept;
    /// data -> its inverse transform, unscaled (e^(+2 pi i jk / n); divide by n for the inverse).
    void backward(Complex* data) const noexcept;

private:
    std::size_t n_;
    void* forward_plan_;
    void* backward_plan_;
};

/// Real transforms of one length over arrays the caller owns, for many arrays in parallel: the
/// plans are made once and may run on any thread at the same time. Arrays must come from
/// allocate_real / allocate_bins (aligned for the processor's vector instructions).
class RealFftPlans {
public:
    explicit RealFftPlans(std::size_t n);
    ~RealFftPlans();
    RealFftPlans(const RealFftPlans&) = delete;
    RealFftPlans& operator=(const RealFftPlans&) = delete;

    struct Free {
        void operator()(void* p) const noexcept;
    };
    using Reals = std::unique_ptr<double[], Free>;
    using Bins = std::unique_ptr<Complex[], Free>;
    Reals allocate_real() const;  ///< n samples, uninitialised
    Bins allocate_bins() const;   ///< n/2+1 bins, uninitialised

    std::size_t size() const noexcept { return n_; }
    /// in: n samples (kept); out: n/2+1 bins, unscaled.
    void forward(const double* in, Complex* out) const noexcept;
    /// in: n/2+1 bins (destroyed); out: n samples, unscaled (divide by n for the inverse).
    void backward(Complex* in, double* out) const noexcept;

private:
    std::size_t n_;
    void* forward_plan_;
    void* backward_plan_;
};

/// The calling thread's OwnedRealFft of length n, made on its first use and kept for the
/// thread's life: loops split into many blocks plan each length once per thread, not per block.
/// Its buffers hold whatever the thread's previous use left.
OwnedRealFft& thread_real_fft(std::size_t n);

}  // namespace velmora::dsp
