#include "velmora/processors/detail_filters_tmp.hpp"

#include "velmora/errors.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace velmora::processors::tmp_filters {

namespace {

using cplx = std::complex<double>;

// Sections from digital zeros, poles and gain: conjugate pole pairs (real poles paired in
// order), the pairs nearest the unit circle last, each with the two zeros nearest to it;
// the gain goes into the first section.
sos zpk_to_sos(std::vector<cplx> z, std::vector<cplx> p, double k) {
    std::vector<std::array<cplx, 2>> pole_pairs;
    std::vector<cplx> reals;
    for (const cplx& q : p) {
        if (std::abs(q.imag()) < 1e-12 * std::max(1.0, std::abs(q))) reals.push_back(q.real());
        else if (q.imag() > 0) pole_pairs.push_back({q, std::conj(q)});
    }
    std::sort(reals.begin(), reals.end(), [](cplx a, cplx b) { return a.real() < b.real(); });
    for (std::size_t i = 0; i < reals.size(); i += 2)
        pole_pairs.push_back({reals[i], i + 1 < reals.size() ? reals[i + 1] : cplx(0.0)});
    std::sort(pole_pairs.begin(), pole_pairs.end(), [](const auto& a, const auto& b) {
        return 1.0 - std::abs(a[0]) > 1.0 - std::abs(b[0]);
    });
    while (z.size() < 2 * pole_pairs.size()) z.push_back(0.0);
    sos out;
    for (const auto& pp : pole_pairs) {
        std::array<cplx, 2> zz{};
        for (int j = 0; j < 2; ++j) {
            auto it = std::min_element(z.begin(), z.end(),
                                       [&](cplx a, cplx b) { return std::abs(a - pp[0]) < std::abs(b - pp[0]); });
            zz[static_cast<std::size_t>(j)] = *it;
            z.erase(it);
        }
        const cplx b1 = -(zz[0] + zz[1]), b2 = zz[0] * zz[1];
        const cplx a1 = -(pp[0] + pp[1]), a2 = pp[0] * pp[1];
        out.push_back({1.0, b1.real(), b2.real(), 1.0, a1.real(), a2.real()});
    }
    if (!out.empty())
        for (int j = 0; j < 3; ++j) out[0][static_cast<std::size_t>(j)] *= k;
    return out;
}

}  // namespace

std::vector<std::array<double, 6>> butter_sos(int order, std::vector<double> wn, const std::string& btype) {
    if (order < 1) throw ValueError("order must be at least 1");
    const bool band = btype == "bandpass";
    if (!(band || btype == "lowpass" || btype == "highpass")) throw ValueError("unknown filter type");
    if (wn.size() != (band ? 2u : 1u)) throw ValueError("wrong number of critical frequencies");
    for (double w : wn)
        if (!(w > 0.0 && w < 1.0)) throw ValueError("Digital filter critical frequencies must be 0 < Wn < 1");
    if (band && !(wn[0] < wn[1])) throw ValueError("band edges must increase");

    // Analog prototype: poles on the unit circle in the left half-plane.
    const int n = order;
    std::vector<cplx> p;
    for (int m = -n + 1; m < n; m += 2)
        p.push_back(-std::exp(cplx(0.0, std::numbers::pi * m / (2.0 * n))));
    std::vector<cplx> z;
    double k = 1.0;
    const double fs = 2.0;
    std::vector<double> warped;
    for (double w : wn) warped.push_back(2.0 * fs * std::tan(std::numbers::pi * w / fs));

    if (btype == "lowpass") {
        for (auto& q : p) q *= warped[0];
        k = std::pow(warped[0], static_cast<double>(p.size()));
    } else if (btype == "highpass") {
        cplx prod = 1.0;
        for (auto& q : p) {
            prod *= -q;
            q = warped[0] / q;
        }
        z.assign(p.size(), 0.0);
        k = (1.0 / prod).real();
    } else {
        const double wo = std::sqrt(warped[0] * warped[1]);
        const double bw = warped[1] - warped[0];
        std::vector<cplx> pb;
        for (const auto& q : p) {
            const cplx ql = q * bw / 2.0;
            const cplx r = std::sqrt(ql * ql - wo * wo);
            pb.push_back(ql + r);
            pb.push_back(ql - r);
        }
        p = pb;
        z.assign(static_cast<std::size_t>(n), 0.0);
        k = std::pow(bw, n);
    }

    // Bilinear transform.
    const double fs2 = 2.0 * fs;
    cplx num = 1.0, den = 1.0;
    for (auto& q : z) {
        num *= fs2 - q;
        q = (fs2 + q) / (fs2 - q);
    }
    for (auto& q : p) {
        den *= fs2 - q;
        q = (fs2 + q) / (fs2 - q);
    }
    while (z.size() < p.size()) z.push_back(-1.0);
    k *= (num / den).real();
    return zpk_to_sos(z, p, k);
}

std::vector<double> sosfilt(const sos& s, const std::vector<double>& x) {
    std::vector<double> y = x;
    for (const auto& sec : s) {
        double z0 = 0.0, z1 = 0.0;
        for (double& v : y) {
            const double in = v;
            const double out = sec[0] * in + z0;
            z0 = sec[1] * in - sec[4] * out + z1;
            z1 = sec[2] * in - sec[5] * out;
            v = out;
        }
    }
    return y;
}

AudioBuffer low_shelf(const AudioBuffer& audio, double sample_rate, double freq, double gain_db) {
    const double f = std::clamp(freq, 1.0, 0.49 * sample_rate);
    const double A = std::pow(10.0, gain_db / 40.0);
    const double w0 = 2.0 * std::numbers::pi * f / sample_rate;
    const double c = std::cos(w0);
    const double r = std::sqrt(A);
    const double alpha = std::sin(w0) / 2.0 * std::sqrt((A + 1.0 / A) * (1.0 / 0.707 - 1.0) + 2.0);
    const double b0 = A * ((A + 1) - (A - 1) * c + 2 * r * alpha);
    const double b1 = 2 * A * ((A - 1) - (A + 1) * c);
    const double b2 = A * ((A + 1) - (A - 1) * c - 2 * r * alpha);
    const double a0 = (A + 1) + (A - 1) * c + 2 * r * alpha;
    const double a1 = -2 * ((A - 1) + (A + 1) * c);
    const double a2 = (A + 1) + (A - 1) * c - 2 * r * alpha;
    const sos s{{b0 / a0, b1 / a0, b2 / a0, 1.0, a1 / a0, a2 / a0}};
    AudioBuffer out(audio.frames(), audio.channels());
    for (ChannelCount ch = 0; ch < audio.channels(); ++ch) out.set_channel(ch, sosfilt(s, audio.channel(ch)));
    return out;
}

AudioBuffer dc_block(const AudioBuffer& audio, double sample_rate, double cutoff_hz) {
    AudioBuffer out(audio.frames(), audio.channels());
    const double R = std::exp(-2.0 * std::numbers::pi * cutoff_hz / sample_rate);
    for (ChannelCount ch = 0; ch < audio.channels(); ++ch) {
        double x1 = 0.0, y1 = 0.0;
        for (FrameCount f = 0; f < audio.frames(); ++f) {
            const double x = audio(f, ch);
            const double y = x - x1 + R * y1;
            out(f, ch) = y;
            x1 = x;
            y1 = y;
        }
    }
    return out;
}

}  // namespace velmora::processors::tmp_filters
