#include "velmora/dsp/window.hpp"

#include <cassert>
#include <cmath>
#include <numbers>

namespace velmora::dsp {

double bessel_i0(double x) {
    // Power series sum_k ((x/2)^k / k!)^2; every term is positive, so it converges without
    // cancellation; stop once a term no longer changes the sum.
    const double half = 0.5 * std::fabs(x);
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 1000; ++k) {
        const double r = half / k;
        term *= r * r;
        const double next = sum + term;
        if (next == sum) break;
        sum = next;
    }
    return sum;
}

std::vector<double> kaiser(std::size_t length, double beta) {
    if (length == 0) return {};
    if (length == 1) return {1.0};
    std::vector<double> w(length);
    const double alpha = (static_cast<double>(length) - 1.0) / 2.0;
    const double denom = bessel_i0(beta);
    for (std::size_t n = 0; n < length; ++n) {
        const double r = (static_cast<double>(n) - alpha) / alpha;
        w[n] = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / denom;
    }
    return w;
}

std::vector<double> hamming(std::size_t length) {
    if (length == 0) return {};
    if (length == 1) return {1.0};
    std::vector<double> w(length);
    // 0.54 + 0.46 cos(phi) with phi running from -pi to pi, the last point exactly pi.
    const double step = 2.0 * std::numbers::pi / (static_cast<double>(length) - 1.0);
    for (std::size_t n = 0; n < length; ++n) {
        const double phi = n + 1 == length ? std::numbers::pi : static_cast<double>(n) * step - std::numbers::pi;
        w[n] = 0.54 + 0.46 * std::cos(phi);
    }
    return w;
}

std::vector<double> firwin_lowpass(double cutoff, const std::vector<double>& window) {
    assert(!window.empty() && cutoff > 0.0 && cutoff < 1.0);
    const std::size_t numtaps = window.size();
    std::vector<double> h(numtaps);
    const double alpha = 0.5 * (static_cast<double>(numtaps) - 1.0);
    double sum = 0.0;
    for (std::size_t i = 0; i < numtaps; ++i) {
        const double m = static_cast<double>(i) - alpha;
        const double arg = cutoff * m;
        const double sinc = arg == 0.0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
        h[i] = cutoff * sinc * window[i];
        sum += h[i];
    }
    for (auto& v : h) v /= sum;
    return h;
}

std::vector<double> firwin_lowpass(std::size_t numtaps, double cutoff, double beta) {
    assert(numtaps > 0);
    return firwin_lowpass(cutoff, kaiser(numtaps, beta));
}

}  // namespace velmora::dsp
