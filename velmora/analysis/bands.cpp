/*
 * Derives per-octave reference values from the spectral band table and moves band values to and
 * from JSON. The three derived tables are computed on first use and then shared by reference; the
 * tilt table builds on the centres. Writing follows the table's keys and order, while reading and
 * indexing name the bands directly, so a change to the table must be repeated there.
 */
#include "velmora/analysis/bands.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::analyzer {

namespace {

// Positions in SPECTRAL_BANDS; they must follow any reordering of it.
constexpr std::size_t BASS = 1;
constexpr std::size_t MID = 2;

}  // namespace

const std::array<double, BAND_COUNT>& band_octaves() {
    static const auto table = [] {
        std::array<double, BAND_COUNT> t{};
        for (std::size_t i = 0; i < BAND_COUNT; ++i)
            t[i] = std::log2(SPECTRAL_BANDS[i].hi_hz / SPECTRAL_BANDS[i].lo_hz);
        return t;
    }();
    return table;
}

const std::array<double, BAND_COUNT>& band_centre_hz() {
    static const auto table = [] {
        std::array<double, BAND_COUNT> t{};
        for (std::size_t i = 0; i < BAND_COUNT; ++i)
            t[i] = std::sqrt(SPECTRAL_BANDS[i].lo_hz * SPECTRAL_BANDS[i].hi_hz);
        return t;
    }();
    return table;
}

// With centres near 110 Hz for bass and 632 Hz for mid, bass is 2.53 octaves below mid and gets
// +8.85 dB. Sub gets the same, mid 0, hi_mid -8.59 and high -14.40.
const std::array<double, BAND_COUNT>& band_tilt_ref_db() {
    static const auto table = [] {
        const auto& centre = band_centre_hz();
        std::array<double, BAND_COUNT> t{};
        // The sub band shares the bass reference: the tilt stops rising below bass.
        for (std::size_t i = 0; i < BAND_COUNT; ++i)
            t[i] = -SPECTRAL_TILT_DB_PER_OCT * std::log2(std::max(centre[i], centre[BASS]) / centre[MID]);
        return t;
    }();
    return table;
}

// Any index from 4 up gives high; there is no range check.
double SpectralShares::operator[](std::size_t band) const noexcept {
    switch (band) {
        case 0:
            return sub;
        case 1:
            return bass;
        case 2:
            return mid;
        case 3:
            return hi_mid;
        default:
            return high;
    }
}

Json SpectralShares::to_json() const {
    Json out = Json::object();
    for (std::size_t i = 0; i < BAND_COUNT; ++i) out[SPECTRAL_BANDS[i].key] = (*this)[i];
    return out;
}

SpectralShares SpectralShares::from_json(const Json& object) {
    SpectralShares s;
    if (!object.is_object()) return s;
    auto read = [&](const char* key) {
        auto it = object.find(key);
        return (it != object.end() && it->is_number()) ? it->get<double>() : 0.0;
    };
    s.sub = read("sub");
    s.bass = read("bass");
    s.mid = read("mid");
    s.hi_mid = read("hi_mid");
    s.high = read("high");
    return s;
}

Json bands_to_json(const std::array<double, BAND_COUNT>& values) {
    Json out = Json::object();
    for (std::size_t i = 0; i < BAND_COUNT; ++i) out[SPECTRAL_BANDS[i].key] = values[i];
    return out;
}

// The threshold keeps a nearly empty low end from producing a huge ratio.
double mid_to_low(const SpectralShares& shares) noexcept {
    const double low = shares.low();
    return low > 0.05 ? shares.mid / low : 1.0;
}

}  // namespace velmora::analyzer
