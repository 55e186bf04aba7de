#include "velmora/processors/vinyl_cleanup.hpp"

#include "velmora/core/numfmt.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::processors {

Json assess_vinyl_cleanup(double noise_floor_db, std::optional<double> lra) {
    const std::string floor_text = numfmt::fixed(noise_floor_db, 1);
    auto record = [](const char* status, std::string reason) {
        Json r = Json::object();
        r["status"] = status;
        r["reason"] = std::move(reason);
        return r;
    };
    if (noise_floor_db <= -65.0)
        return record("not_needed", "Noise floor " + floor_text + " dB \u2014 track looks clean.");
    const bool continuous = lra && *lra < 5.0;
    if (noise_floor_db > -55.0) {
        if (continuous)
            return record("borderline", "Continuous track (LRA " + numfmt::fixed(*lra, 1) + "); noise floor " +
                                            floor_text + " dB likely reflects signal level, not noise.");
        return record("needed", "Noise floor at " + floor_text + " dB \u2014 likely uncleaned vinyl rip.");
    }
    return record("borderline", "Noise floor " + floor_text + " dB \u2014 cleanup may help.");
}

std::vector<double> estimate_ar_coefficients(const std::vector<double>& x, std::size_t order) {
    const std::size_t p = order;
    std::vector<double> coeffs(p, 0.0);
    if (x.size() <= p + 1) return coeffs;
    std::vector<double> f = x, b = x;
    std::vector<double> a(p + 1, 0.0), a_old;
    a[0] = 1.0;
    for (std::size_t k = 0; k < p; ++k) {
        const std::size_t len = f.size();  // f and b have the same length
        double num = 0.0, den = 0.0;
        for (std::size_t j = 0; j + 1 < len; ++j) {
            num += f[j + 1] * b[j];
            den += f[j + 1] * f[j + 1] + b[j] * b[j];
        }
        num *= -2.0;
        if (den < 1e-18) break;
        const double kappa = num / den;
        a_old = a;
        for (std::size_t j = 1; j <= k + 1; ++j) a[j] = a_old[j] + kappa * a_old[k + 1 - j];
        // Both updates read the old f[j + 1] and b[j]; in place, f[j + 1] is still old when read.
        for (std::size_t j = 0; j + 1 < len; ++j) {
            const double fj1 = f[j + 1], bj = b[j];
            f[j] = fj1 + kappa * bj;
            b[j] = bj + kappa * fj1;
        }
        f.pop_back();
        b.pop_back();
    }
    for (std::size_t k = 1; k <= p; ++k) coeffs[k - 1] = -a[k];
    return coeffs;
}

namespace {

// e[n] = min(|forward residual|, |backward residual|). The forward predictor uses the p samples
// before n, the backward one (the same predictor run over the time-reversed channel) the p
// samples after n; samples beyond either end count as 0.
std::vector<double> two_sided_evidence(const std::vector<double>& x, const std::vector<double>& c) {
    const std::size_t n = x.size(), p = c.size();
    std::vector<double> e(n);
    for (std::size_t i = 0; i < n; ++i) {
        double fwd = 0.0, bwd = 0.0;
        const std::size_t kf = std::min(p, i), kb = std::min(p, n - 1 - i);
        for (std::size_t k = 1; k <= kf; ++k) fwd += c[k - 1] * x[i - k];
        for (std::size_t k = 1; k <= kb; ++k) bwd += c[k - 1] * x[i + k];
        e[i] = std::min(std::fabs(x[i] - fwd), std::fabs(x[i] - bwd));
    }
    return e;
}

// Median (mean of the two middle values for an even count); reorders v.
double median(std::vector<double>& v) {
    const std::size_t n = v.size();
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.end());
    const double upper = *mid;
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(v.begin(), mid);
    return (lower + upper) / 2.0;
}

double population_std(const std::vector<double>& v) {
    double mean = 0.0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    return std::sqrt(ss / static_cast<double>(v.size()));
}

// Largest |x| of each block of w samples.
std::vector<double> block_maxima(const std::vector<double>& x, std::size_t w) {
    std::vector<double> block_max((x.size() + w - 1) / w, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) block_max[i / w] = std::max(block_max[i / w], std::fabs(x[i]));
    return block_max;
}

// Local level of sample i: the largest |x| over its block and the blocks either side.
double local_level(const std::vector<double>& block_max, std::size_t w, std::size_t i) {
    const std::size_t b = i / w;
    double m = block_max[b];
    if (b > 0) m = std::max(m, block_max[b - 1]);
    if (b + 1 < block_max.size()) m = std::max(m, block_max[b + 1]);
    return m;
}

// Repairs one channel in place; returns the number of events found.
long long repair_channel(std::vector<double>& x, int sample_rate, const ClickRepairOptions& opt) {
    const std::size_t n = x.size();
    const std::vector<double> c = estimate_ar_coefficients(x, opt.order);
    if (std::all_of(c.begin(), c.end(), [](double v) { return v == 0.0; })) return 0;

    // A click is unpredictable from both sides; its echo in later predictions is one-sided.
    std::vector<double> e = two_sided_evidence(x, c);
    for (std::size_t i = 0; i < std::min(opt.order, n); ++i) {
        e[i] = 0.0;
        e[n - 1 - i] = 0.0;
    }

    std::vector<double> scratch = e;
    const double m = median(scratch);
    for (std::size_t i = 0; i < n; ++i) scratch[i] = std::fabs(e[i] - m);
    const double mad = median(scratch);
    scratch = {};
    double sigma = mad > 0.0 ? 1.4826 * mad : population_std(e);
    if (sigma == 0.0) sigma = 1e-12;
    const double tau = opt.threshold_sigma * sigma;

    const std::size_t w =
        std::max<std::size_t>({opt.order, 1, static_cast<std::size_t>(std::max(sample_rate, 0) / 100)});
    const std::vector<double> level_blocks = block_maxima(x, w);

    std::vector<std::pair<std::size_t, std::size_t>> events;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(e[i] > tau && e[i] > 0.5 * local_level(level_blocks, w, i))) continue;
        if (!events.empty() && i - events.back().second <= opt.gap_samples)
            events.back().second = i;
        else
            events.emplace_back(i, i);
    }

    // Bridge each event between its neighbours as they were before any repair (a neighbour
    // can lie inside the next event when gap_samples is 0).
    std::vector<std::pair<double, double>> ends;
    ends.reserve(events.size());
    for (const auto& [first, last] : events)
        ends.emplace_back(first > 0 ? x[first - 1] : 0.0, last + 1 < n ? x[last + 1] : 0.0);
    for (std::size_t k = 0; k < events.size(); ++k) {
        const auto [first, last] = events[k];
        if (first == 0 || last + 1 >= n) continue;
        const auto [lv, rv] = ends[k];
        const double span = static_cast<double>(last + 2 - first);
        for (std::size_t i = first; i <= last; ++i) x[i] = lv + (rv - lv) * static_cast<double>(i - first + 1) / span;
    }
    return static_cast<long long>(events.size());
}

}  // namespace

ClickRepairResult repair_clicks_ar(const AudioBuffer& audio, int sample_rate, const ClickRepairOptions& options) {
    ClickRepairResult result{audio, 0};
    if (audio.frames() <= 2 * options.order) return result;
    for (ChannelCount ch = 0; ch < audio.channels(); ++ch) {
        std::vector<double> x = audio.channel(ch);
        result.click_count += repair_channel(x, sample_rate, options);
        result.audio.set_channel(ch, x);
    }
    return result;
}

}  // namespace velmora::processors
