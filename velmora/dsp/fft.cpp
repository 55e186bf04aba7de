#include "velmora/dsp/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace velmora::dsp {

namespace {

// FFTW's planner is not thread-safe; executing a finished plan is.
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

fftw_complex* as_fftw(Complex* p) { return reinterpret_cast<fftw_complex*>(p); }

// One plan per length and thread, made on first use.
RealFft& cached_plan(std::size_t n) {
    thread_local std::map<std::size_t, std::unique_ptr<RealFft>> plans;
    auto& slot = plans[n];
    if (!slot) slot = std::make_unique<RealFft>(n);
    return *slot;
}

}  // namespace

// The planning arrays are left uninitialised: an estimating planner never touches them, and
// only the inverse's working copy of the bins is ever written, so a long transform does not
// fill (and fault in) storage it never uses.
RealFft::RealFft(std::size_t n)
    : n_(n), real_(new double[std::max<std::size_t>(n, 1)]), spec_(new double[2 * (n / 2 + 1)]) {
    std::lock_guard lock(planner_mutex());
    const int len = static_cast<int>(n_);
    forward_plan_ = fftw_plan_dft_r2c_1d(len, real_.get(), as_fftw(spec()), FFTW_ESTIMATE | FFTW_UNALIGNED);
    inverse_plan_ =
        fftw_plan_dft_c2r_1d(len, as_fftw(spec()), real_.get(), FFTW_ESTIMATE | FFTW_UNALIGNED | FFTW_DESTROY_INPUT);
}

RealFft::~RealFft() {
    std::lock_guard lock(planner_mutex());
    fftw_destroy_plan(static_cast<fftw_plan>(forward_plan_));
    fftw_destroy_plan(static_cast<fftw_plan>(inverse_plan_));
}

void RealFft::forward(const double* in, Complex* out) noexcept {
    // An out-of-place real-to-complex plan preserves its input (the planner's default for it),
    // and the plan assumes no alignment, so it runs on the caller's samples directly.
    fftw_execute_dft_r2c(static_cast<fftw_plan>(forward_plan_), const_cast<double*>(in), as_fftw(out));
}

void RealFft::inverse_destroying(Complex* in, double* out) noexcept {
    fftw_execute_dft_c2r(static_cast<fftw_plan>(inverse_plan_), as_fftw(in), out);
    const double scale = 1.0 / static_cast<double>(n_);
    for (std::size_t i = 0; i < n_; ++i) out[i] *= scale;
}

void RealFft::inverse(const Complex* in, double* out) noexcept {
    // c2r destroys its input, so work on a copy.
    std::copy(in, in + n_ / 2 + 1, spec());
    fftw_execute_dft_c2r(static_cast<fftw_plan>(inverse_plan_), as_fftw(spec()), out);
    const double scale = 1.0 / static_cast<double>(n_);
    for (std::size_t i = 0; i < n_; ++i) out[i] *= scale;
}

OwnedRealFft::OwnedRealFft(std::size_t n)
    : n_(n),
      input_(static_cast<double*>(fftw_malloc(sizeof(double) * std::max<std::size_t>(n, 1)))),
      spectrum_(reinterpret_cast<Complex*>(fftw_malloc(sizeof(fftw_complex) * (n / 2 + 1)))),
      output_(static_cast<double*>(fftw_malloc(sizeof(double) * std::max<std::size_t>(n, 1)))) {
    if (!input_ || !spectrum_ || !output_) {
        fftw_free(input_);
        fftw_free(spectrum_);
        fftw_free(output_);
        throw std::bad_alloc();
    }
    std::lock_guard lock(planner_mutex());
    const int len = static_cast<int>(n_);
    // The estimating planner does not touch the arrays; they are always the ones executed on.
    forward_plan_ = fftw_plan_dft_r2c_1d(len, input_, as_fftw(spectrum_), FFTW_ESTIMATE);
    inverse_plan_ = fftw_plan_dft_c2r_1d(len, as_fftw(spectrum_), output_, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
}

OwnedRealFft::~OwnedRealFft() {
    {
        std::lock_guard lock(planner_mutex());
        fftw_destroy_plan(static_cast<fftw_plan>(forward_plan_));
        fftw_destroy_plan(static_cast<fftw_plan>(inverse_plan_));
    }
    fftw_free(input_);
    fftw_free(spectrum_);
    fftw_free(output_);
}

void OwnedRealFft::forward() noexcept { fftw_execute(static_cast<fftw_plan>(forward_plan_)); }

void OwnedRealFft::inverse() noexcept {
    fftw_execute(static_cast<fftw_plan>(inverse_plan_));
    const double scale = 1.0 / static_cast<double>(n_);
    for (std::size_t i = 0; i < n_; ++i) output_[i] *= scale;
}

ComplexFft::ComplexFft(std::size_t n) : n_(n) {
    // The estimating planner never touches the array it is given, so a small one stands in.
    Array probe = allocate(1);
    std::lock_guard lock(planner_mutex());
    const int len = static_cast<int>(n_);
    forward_plan_ = fftw_plan_dft_1d(len, as_fftw(probe.get()), as_fftw(probe.get()), FFTW_FORWARD, FFTW_ESTIMATE);
    backward_plan_ = fftw_plan_dft_1d(len, as_fftw(probe.get()), as_fftw(probe.get()), FFTW_BACKWARD, FFTW_ESTIMATE);
}

ComplexFft::~ComplexFft() {
    std::lock_guard lock(planner_mutex());
    fftw_destroy_plan(static_cast<fftw_plan>(forward_plan_));
    fftw_destroy_plan(static_cast<fftw_plan>(backward_plan_));
}

void ComplexFft::Free::operator()(Complex* p) const noexcept { fftw_free(p); }

ComplexFft::Array ComplexFft::allocate(std::size_t slots) const {
    auto* p = static_cast<Complex*>(fftw_malloc(sizeof(fftw_complex) * std::max<std::size_t>(1, n_ * slots)));
    if (p == nullptr) throw std::bad_alloc();
    return Array(p);
}

void ComplexFft::forward(Complex* data) const noexcept {
    fftw_execute_dft(static_cast<fftw_plan>(forward_plan_), as_fftw(data), as_fftw(data));
}

void ComplexFft::backward(Complex* data) const noexcept {
    fftw_execute_dft(static_cast<fftw_plan>(backward_plan_), as_fftw(data), as_fftw(data));
}

RealFftPlans::RealFftPlans(std::size_t n) : n_(n) {
    // The estimating planner never touches the arrays it is given.
    Reals real = allocate_real();
    Bins bins = allocate_bins();
    std::lock_guard lock(planner_mutex());
    const int len = static_cast<int>(n_);
    forward_plan_ = fftw_plan_dft_r2c_1d(len, real.get(), as_fftw(bins.get()), FFTW_ESTIMATE);
    backward_plan_ = fftw_plan_dft_c2r_1d(len, as_fftw(bins.get()), real.get(), FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
}

RealFftPlans::~RealFftPlans() {
    std::lock_guard lock(planner_mutex());
    fftw_destroy_plan(static_cast<fftw_plan>(forward_plan_));
    fftw_destroy_plan(static_cast<fftw_plan>(backward_plan_));
}

void RealFftPlans::Free::operator()(void* p) const noexcept { fftw_free(p); }

RealFftPlans::Reals RealFftPlans::allocate_real() const {
    auto* p = static_cast<double*>(fftw_malloc(sizeof(double) * std::max<std::size_t>(1, n_)));
    if (p == nullptr) throw std::bad_alloc();
    return Reals(p);
}

RealFftPlans::Bins RealFftPlans::allocate_bins() const {
    auto* p = static_cast<Complex*>(fftw_malloc(sizeof(fftw_complex) * (n_ / 2 + 1)));
    if (p == nullptr) throw std::bad_alloc();
    return Bins(p);
}

void RealFftPlans::forward(const double* in, Complex* out) const noexcept {
    fftw_execute_dft_r2c(static_cast<fftw_plan>(forward_plan_), const_cast<double*>(in), as_fftw(out));
}

void RealFftPlans::backward(Complex* in, double* out) const noexcept {
    fftw_execute_dft_c2r(static_cast<fftw_plan>(backward_plan_), as_fftw(in), out);
}

OwnedRealFft& thread_real_fft(std::size_t n) {
    thread_local std::map<std::size_t, std::unique_ptr<OwnedRealFft>> transforms;
    auto& slot = transforms[n];
    if (!slot) slot = std::make_unique<OwnedRealFft>(n);
    return *slot;
}

std::vector<Complex> rfft(const std::vector<double>& x, std::size_t n) {
    if (n == 0) n = x.size();
    if (n == 0) return {};
    std::vector<double> in(n, 0.0);
    std::copy_n(x.begin(), std::min(n, x.size()), in.begin());
    std::vector<Complex> out(n / 2 + 1);
    cached_plan(n).forward(in.data(), out.data());
    return out;
}

std::vector<double> irfft(const std::vector<Complex>& spectrum, std::size_t n) {
    if (n == 0) return {};
    std::vector<Complex> in(n / 2 + 1, Complex(0.0, 0.0));
    std::copy_n(spectrum.begin(), std::min(in.size(), spectrum.size()), in.begin());
    // numpy ignores the imaginary parts of the DC and Nyquist bins.
    in[0] = Complex(in[0].real(), 0.0);
    if (n % 2 == 0) in[n / 2] = Complex(in[n / 2].real(), 0.0);
    std::vector<double> out(n);
    cached_plan(n).inverse(in.data(), out.data());
    return out;
}

namespace {

std::vector<Complex> complex_fft(const std::vector<Complex>& x, int sign) {
    const std::size_t n = x.size();
    if (n == 0) return {};
    std::vector<Complex> in(x);
    std::vector<Complex> out(n);
    fftw_plan plan;
    {
        std::lock_guard lock(planner_mutex());
        plan = fftw_plan_dft_1d(static_cast<int>(n), as_fftw(in.data()), as_fftw(out.data()), sign, FFTW_ESTIMATE);
    }
    fftw_execute(plan);
    {
        std::lock_guard lock(planner_mutex());
        fftw_destroy_plan(plan);
    }
    return out;
}

}  // namespace

std::vector<Complex> fft(const std::vector<Complex>& x) { return complex_fft(x, FFTW_FORWARD); }

std::vector<Complex> ifft(const std::vector<Complex>& x) {
    auto out = complex_fft(x, FFTW_BACKWARD);
    const double scale = out.empty() ? 1.0 : 1.0 / static_cast<double>(out.size());
    for (auto& v : out) v *= scale;
    return out;
}

}  // namespace velmora::dsp
