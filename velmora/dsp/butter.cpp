#include "velmora/dsp/butter.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/numfmt.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <numeric>
#include <vector>

namespace velmora::dsp {

namespace {

using C = std::complex<double>;

// Complex arithmetic spelled out (Smith's division, the plain product) so that the
// sections agree with the reference design to the last bits wherever possible.
C mul(C a, C b) { return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()}; }

C div(C a, C b) {
    const double br = b.real(), bi = b.imag();
    if (std::fabs(br) >= std::fabs(bi)) {
        const double rat = bi / br;
        const double scl = 1.0 / (br + bi * rat);
        return {(a.real() + a.imag() * rat) * scl, (a.imag() - a.real() * rat) * scl};
    }
    const double rat = br / bi;
    const double scl = 1.0 / (bi + br * rat);
    return {(a.real() * rat + a.imag()) * scl, (a.imag() * rat - a.real()) * scl};
}

C prod(const std::vector<C>& v) {
    C acc(1.0, 0.0);
    for (const C& x : v) acc = mul(acc, x);
    return acc;
}

struct Zpk {
    std::vector<C> z;  // zeros
    std::vector<C> p;  // poles
    double k = 1.0;    // gain
};

// Analog prototype: N poles evenly spaced on the left half of the unit circle, no zeros.
Zpk prototype(int order) {
    Zpk f;
    for (int m = -order + 1; m < order; m += 2) {
        // Angle as the reference computes it: pi*m times the reciprocal of 2N.
        const double theta = (std::numbers::pi * m) * (1.0 / (2.0 * order));
        f.p.push_back(C(-std::cos(theta), -std::sin(theta)));
    }
    return f;
}

// Prototype to low-pass at wo: scale every root; the gain keeps unit DC response.
Zpk to_lowpass(Zpk f, double wo) {
    const auto degree = static_cast<int>(f.p.size() - f.z.size());
    for (auto& z : f.z) z = C(wo * z.real(), wo * z.imag());
    for (auto& p : f.p) p = C(wo * p.real(), wo * p.imag());
    f.k *= std::pow(wo, degree);
    return f;
}

// Prototype to high-pass at wo: invert every root; zeros at infinity go to the origin.
Zpk to_highpass(Zpk f, double wo) {
    const std::size_t degree = f.p.size() - f.z.size();
    std::vector<C> neg_z, neg_p;
    for (const auto& z : f.z) neg_z.push_back(-z);
    for (const auto& p : f.p) neg_p.push_back(-p);
    f.k *= div(prod(neg_z), prod(neg_p)).real();
    for (auto& z : f.z) z = div(C(wo, 0.0), z);
    for (auto& p : f.p) p = div(C(wo, 0.0), p);
    f.z.insert(f.z.end(), degree, C(0.0, 0.0));
    return f;
}

// Prototype to band-pass of centre wo and width bw: each root splits into a pair shifted to
// +wo and -wo; `degree` zeros go to the origin, as many stay at infinity.
Zpk to_bandpass(Zpk f, double wo, double bw) {
    const std::size_t degree = f.p.size() - f.z.size();
    auto split = [&](const std::vector<C>& roots) {
        std::vector<C> scaled, out;
        for (const auto& r : roots) scaled.push_back(C(r.real() * bw / 2.0, r.imag() * bw / 2.0));
        for (const auto& r : scaled) out.push_back(r + std::sqrt(mul(r, r) - C(wo * wo, 0.0)));
        for (const auto& r : scaled) out.push_back(r - std::sqrt(mul(r, r) - C(wo * wo, 0.0)));
        return out;
    };
    f.z = split(f.z);
    f.p = split(f.p);
    f.z.insert(f.z.end(), degree, C(0.0, 0.0));
    f.k *= std::pow(bw, static_cast<int>(degree));
    return f;
}

// Bilinear transform with fs = 2 (the cutoffs were pre-warped for it): s -> 4 (z-1)/(z+1).
// Zeros at infinity land on Nyquist (z = -1); the gain is corrected to match.
Zpk bilinear(Zpk f) {
    const double fs2 = 4.0;
    const std::size_t degree = f.p.size() - f.z.size();
    std::vector<C> dz, dp;
    for (const auto& z : f.z) dz.push_back(C(fs2, 0.0) - z);
    for (const auto& p : f.p) dp.push_back(C(fs2, 0.0) - p);
    f.k *= div(prod(dz), prod(dp)).real();
    for (auto& z : f.z) z = div(C(fs2, 0.0) + z, C(fs2, 0.0) - z);
    for (auto& p : f.p) p = div(C(fs2, 0.0) + p, C(fs2, 0.0) - p);
    f.z.insert(f.z.end(), degree, C(-1.0, 0.0));
    return f;
}

// One root of each conjugate pair (positive imaginary part, averaged with its partner),
// then the real roots; both groups ordered by real part.
std::vector<C> one_of_each_pair(std::vector<C> z) {
    const double tol = 100.0 * std::numeric_limits<double>::epsilon();
    std::stable_sort(z.begin(), z.end(), [](const C& a, const C& b) {
        if (a.real() != b.real()) return a.real() < b.real();
        return std::fabs(a.imag()) < std::fabs(b.imag());
    });
    std::vector<C> reals, pos, neg;
    for (const auto& r : z) {
        if (std::fabs(r.imag()) <= tol * std::abs(r))
            reals.push_back(C(r.real(), 0.0));
        else if (r.imag() > 0)
            pos.push_back(r);
        else
            neg.push_back(r);
    }
    assert(pos.size() == neg.size());  // our designs only make conjugate pairs
    // Within runs of equal real part, order by the size of the imaginary part.
    std::size_t start = 0;
    while (start < pos.size()) {
        std::size_t stop = start + 1;
        while (stop < pos.size() && pos[stop].real() - pos[stop - 1].real() <= tol * std::abs(pos[stop - 1])) ++stop;
        auto by_imag = [](const C& a, const C& b) { return std::fabs(a.imag()) < std::fabs(b.imag()); };
        std::stable_sort(pos.begin() + static_cast<std::ptrdiff_t>(start),
                         pos.begin() + static_cast<std::ptrdiff_t>(stop), by_imag);
        std::stable_sort(neg.begin() + static_cast<std::ptrdiff_t>(start),
                         neg.begin() + static_cast<std::ptrdiff_t>(stop), by_imag);
        start = stop;
    }
    std::vector<C> out;
    for (std::size_t i = 0; i < pos.size(); ++i) {
        const C s = pos[i] + std::conj(neg[i]);
        out.push_back(C(s.real() * 0.5, s.imag() * 0.5));
    }
    out.insert(out.end(), reals.begin(), reals.end());
    return out;
}

bool is_real(const C& c) { return c.imag() == 0.0; }

// Index of the root closest to the unit circle (first of equals).
std::size_t worst(const std::vector<C>& p, const std::vector<std::size_t>& among) {
    std::size_t best = among.front();
    double dist = std::fabs(1.0 - std::abs(p[best]));
    for (std::size_t i : among) {
        const double d = std::fabs(1.0 - std::abs(p[i]));
        if (d < dist) {
            dist = d;
            best = i;
        }
    }
    return best;
}

enum class Which { Real, Complex, Any };

// Index of the zero nearest to `to`, restricted to real or complex zeros.
std::size_t nearest(const std::vector<C>& z, C to, Which which) {
    std::vector<std::size_t> order(z.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return std::abs(z[a] - to) < std::abs(z[b] - to); });
    for (std::size_t i : order) {
        if (which == Which::Any || (which == Which::Real) == is_real(z[i])) return i;
    }
    assert(false && "no zero of the requested kind");
    return order.front();
}

C take(std::vector<C>& v, std::size_t i) {
    const C c = v[i];
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    return c;
}

// Monic polynomial with the given roots (one or two), real part: {1, c1[, c2]}.
std::vector<double> poly(const std::vector<C>& roots) {
    std::vector<C> a{C(1.0, 0.0)};
    for (const C& r : roots) {
        std::vector<C> next(a.size() + 1, C(0.0, 0.0));
        for (std::size_t i = 0; i < a.size(); ++i) {
            next[i] += a[i];
            next[i + 1] += mul(a[i], -r);
        }
        a = next;
    }
    std::vector<double> out;
    for (const auto& c : a) out.push_back(c.real());
    return out;
}

Section section_of(const std::vector<C>& z, const std::vector<C>& p) {
    // Right-align shorter polynomials, as for b = [0, 1, -z] when there is one zero.
    auto fill = [](const std::vector<double>& c) {
        std::array<double, 3> r{0.0, 0.0, 0.0};
        std::copy(c.begin(), c.end(), r.begin() + static_cast<std::ptrdiff_t>(3 - c.size()));
        return r;
    };
    const auto b = fill(poly(z));
    const auto a = fill(poly(p));
    assert(a[0] == 1.0);
    return Section{b[0], b[1], b[2], a[1], a[2]};
}

// Poles and zeros to sections by nearest pairing, the "worst" poles in the last section.
Sos to_sections(Zpk f) {
    if (f.p.size() % 2 == 1) {
        f.p.push_back(C(0.0, 0.0));
        f.z.push_back(C(0.0, 0.0));
    }
    assert(f.p.size() == f.z.size());
    const std::size_t n_sections = f.p.size() / 2;
    std::vector<C> z = one_of_each_pair(f.z);
    std::vector<C> p = one_of_each_pair(f.p);

    auto all = [](const std::vector<C>& v) {
        std::vector<std::size_t> idx(v.size());
        std::iota(idx.begin(), idx.end(), 0);
        return idx;
    };
    auto real_count = [](const std::vector<C>& v) {
        return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), is_real));
    };

    Sos sos(n_sections);
    for (std::size_t si = n_sections; si-- > 0;) {
        const C p1 = take(p, worst(p, all(p)));
        if (is_real(p1) && real_count(p) == 0) {
            // The last real pole pairs with the nearest real zero.
            const C z1 = take(z, nearest(z, p1, Which::Real));
            sos[si] = section_of({z1, C(0.0, 0.0)}, {p1, C(0.0, 0.0)});
        } else if (p.size() + 1 == z.size() && !is_real(p1) && real_count(p) == 1 && real_count(z) == 1) {
            // One real pole and one real zero left: this complex pole must take complex zeros.
            const C z1 = take(z, nearest(z, p1, Which::Complex));
            sos[si] = section_of({z1, std::conj(z1)}, {p1, std::conj(p1)});
        } else {
            C p2;
            if (is_real(p1)) {
                std::vector<std::size_t> reals;
                for (std::size_t i = 0; i < p.size(); ++i)
                    if (is_real(p[i])) reals.push_back(i);
                p2 = take(p, worst(p, reals));
            } else {
                p2 = std::conj(p1);
            }
            if (!z.empty()) {
                const C z1 = take(z, nearest(z, p1, Which::Any));
                if (!is_real(z1)) {
                    sos[si] = section_of({z1, std::conj(z1)}, {p1, p2});
                } else if (!z.empty()) {
                    const C z2 = take(z, nearest(z, p1, Which::Real));
                    sos[si] = section_of({z1, z2}, {p1, p2});
                } else {
                    sos[si] = section_of({z1}, {p1, p2});
                }
            } else {
                sos[si] = section_of({}, {p1, p2});
            }
        }
    }
    assert(p.empty() && z.empty());
    sos[0].b0 *= f.k;
    sos[0].b1 *= f.k;
    sos[0].b2 *= f.k;
    return sos;
}

void check_order(int order) {
    if (order < 1) throw ValueError("filter order must be at least 1, got " + std::to_string(order));
}

// Cutoff in Hz to the pre-warped analog frequency of the fs = 2 design.
double prewarp(double hz, double fs) {
    const double wn = 2.0 * hz / fs;
    if (!(wn > 0.0 && wn < 1.0))
        throw ValueError("filter cutoff must be 0 < f < fs/2 (fs=" + numfmt::plain(fs) +
                         " -> fs/2=" + numfmt::plain(fs / 2.0) + "), got " + numfmt::plain(hz));
    return 4.0 * std::tan(std::numbers::pi * wn / 2.0);
}

}  // namespace

Sos butter_lowpass(int order, double cutoff_hz, double fs) {
    check_order(order);
    return to_sections(bilinear(to_lowpass(prototype(order), prewarp(cutoff_hz, fs))));
}

Sos butter_highpass(int order, double cutoff_hz, double fs) {
    check_order(order);
    return to_sections(bilinear(to_highpass(prototype(order), prewarp(cutoff_hz, fs))));
}

Sos butter_bandpass(int order, double low_hz, double high_hz, double fs) {
    check_order(order);
    const double lo = prewarp(low_hz, fs);
    const double hi = prewarp(high_hz, fs);
    if (!(low_hz < high_hz))
        throw ValueError("band-pass edges must be increasing, got " + numfmt::plain(low_hz) + " and " +
                         numfmt::plain(high_hz));
    return to_sections(bilinear(to_bandpass(prototype(order), std::sqrt(lo * hi), hi - lo)));
}

}  // namespace velmora::dsp
