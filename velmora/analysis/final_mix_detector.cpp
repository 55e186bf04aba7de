/*
 * Turns loudness, crest and band shares into a verdict with a fixed confidence and a readable
 * reason. The threshold flags are computed first, then the first matching return wins: final mix,
 * likely rough, or no signal. No state is kept between calls.
 */
#include "velmora/analysis/final_mix_detector.hpp"

#include "velmora/core/numfmt.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace velmora::final_mix {

namespace {

constexpr double MAX_SMOOTHNESS = 3.0;  // largest band at most 3x the median band

}  // namespace

Json FinalMixSignal::to_json() const {
    return Json{{"is_final_mix", is_final_mix}, {"confidence", confidence}, {"reason", reason}};
}

double spectral_smoothness(const analyzer::SpectralShares& shares) {
    std::array<double, analyzer::BAND_COUNT> v{};
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = shares[i];
    std::sort(v.begin(), v.end());
    const double median = v[v.size() / 2];  // odd count: the middle value
    // With three of the five shares at zero the median is zero; infinity then fails the smoothness
    // limit.
    if (!(median > 0.0)) return std::numeric_limits<double>::infinity();
    return v.back() / median;
}

FinalMixSignal detect_final_mix(double lufs, double crest, const analyzer::SpectralShares& shares,
                                const std::string& mode) {
    const bool vinyl = mode == "vinyl";
    // Lies wholly inside strong, so it only raises the confidence: crest 18 at -20 LUFS still gets
    // 0.55.
    const bool very_strong = crest >= 18.0 && lufs <= -22.0;
    const bool strong = crest >= 14.0 && lufs <= -16.0;
    const bool suspicious_rough = crest < 10.0 && lufs <= -16.0;
    const bool smooth = vinyl || spectral_smoothness(shares) <= MAX_SMOOTHNESS;

    const std::string crest_text = numfmt::fixed(crest, 1);
    const std::string lufs_text = numfmt::fixed(lufs, 1);
    if (strong && smooth) {
        return {true, very_strong ? 0.85 : 0.55,
                "crest " + crest_text + "dB at " + lufs_text + "LUFS" +
                    (vinyl ? " (vinyl, smoothness skipped)" : ", spectrum smooth")};
    }
    if (suspicious_rough)
        return {false, 0.8, "crest " + crest_text + "dB too low for " + lufs_text + "LUFS \u2014 likely rough"};
    // Also reached by strong readings with an uneven spectrum, and by quiet tracks with a crest
    // from 10 up to 14.
    return {false, 0.2, "no strong signal"};
}

}  // namespace velmora::final_mix
