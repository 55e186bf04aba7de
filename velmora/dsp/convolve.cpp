#include "velmora/dsp/convolve.hpp"

#include "velmora/dsp/fft.hpp"
#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/window.hpp"

#include <cassert>

namespace velmora::dsp {

std::size_t next_fast_len(std::size_t n) {
    if (n == 0) return 0;
    for (std::size_t m = n;; ++m) {
        std::size_t r = m;
        for (const std::size_t f : {std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7}})
            while (r % f == 0) r /= f;
        if (r == 1) return m;
    }
}

std::vector<double> fftconvolve(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.empty() || b.empty()) return {};
    const std::size_t len = a.size() + b.size() - 1;
    const std::size_t n = next_fast_len(len);
    RealFft plan(n);
    std::vector<double> pa(n, 0.0), pb(n, 0.0);
    std::copy(a.begin(), a.end(), pa.begin());
    std::copy(b.begin(), b.end(), pb.begin());
    std::vector<Complex> sa(n / 2 + 1), sb(n / 2 + 1);
    plan.forward(pa.data(), sa.data());
    plan.forward(pb.data(), sb.data());
    for (std::size_t k = 0; k < sa.size(); ++k) sa[k] *= sb[k];
    plan.inverse(sa.data(), pa.data());
    pa.resize(len);
    return pa;
}

std::vector<double> decimate_fir(const std::vector<double>& x, std::size_t q) {
    assert(q >= 1);
    if (q == 1) return x;
    const auto taps = firwin_lowpass(1.0 / static_cast<double>(q), hamming(20 * q + 1));
    return resample_poly(x, 1, q, taps);
}

}  // namespace velmora::dsp
