#pragma once
// The analysis's spectral band table, shared by the running statistics, the problem
// rules, the genre classifier, the final-mix detector and the chain proposal.
//
// A frequency f belongs to a band when lo <= f < hi. The order of the table is the key
// order of every band-keyed object the analysis writes.

#include "velmora/core/json.hpp"

#include <array>
#include <cstddef>

namespace velmora::analyzer {

inline constexpr std::size_t BAND_COUNT = 5;

struct SpectralBand {
    const char* key;  ///< report key
    double lo_hz;     ///< lower edge, inclusive
    double hi_hz;     ///< upper edge, exclusive
};

inline constexpr std::array<SpectralBand, BAND_COUNT> SPECTRAL_BANDS{{
    {"sub", 20.0, 60.0},
    {"bass", 60.0, 200.0},
    {"mid", 200.0, 2000.0},
    {"hi_mid", 2000.0, 6000.0},
    {"high", 6000.0, 20000.0},
}};

/// Slope of the reference spectrum the per-octave balance is flattened against (dB/octave).
inline constexpr double SPECTRAL_TILT_DB_PER_OCT = 3.5;
/// Lowest value the per-octave balance reports (dB).
inline constexpr double SPECTRAL_DB_FLOOR = -60.0;

/// Band width in octaves, log2(hi/lo).
const std::array<double, BAND_COUNT>& band_octaves();
/// Band centre, sqrt(lo*hi), in Hz.
const std::array<double, BAND_COUNT>& band_centre_hz();
/// Tilt reference of each band in dB: -3.5 * log2(max(centre, bass centre) / mid centre).
const std::array<double, BAND_COUNT>& band_tilt_ref_db();

/// Energy shares of the five bands (fractions of the total spectral energy).
/// A band missing from a JSON object reads as 0.
struct SpectralShares {
    double sub = 0.0;
    double bass = 0.0;
    double mid = 0.0;
    double hi_mid = 0.0;
    double high = 0.0;

    double low() const noexcept { return sub + bass; }       ///< sub + bass
    double upper() const noexcept { return hi_mid + high; }  ///< hi_mid + high
    /// Band by index in table order.
    double operator[](std::size_t band) const noexcept;

    /// Object keyed by band, in table order, every value a float.
    Json to_json() const;
    /// Reads the five keys; a missing, null or non-numeric value counts as 0.
    static SpectralShares from_json(const Json& object);
};

/// Object keyed by band in table order (e.g. the per-octave balance), every value a float.
Json bands_to_json(const std::array<double, BAND_COUNT>& values);

/// mid / low when low > 0.05, else 1.0 (the problem rules and the proposal share it).
double mid_to_low(const SpectralShares& shares) noexcept;

}  // namespace velmora::analyzer
