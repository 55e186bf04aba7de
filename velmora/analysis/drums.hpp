#pragma once
// Per-band drum characteristics of a decoded track.
//
// Four bands (kick, low-mid, clap, hats): onset density, typical onset level, envelope crest,
// the share of the track's loudest peaks each band owns, the spectral centroid at the onsets,
// and how far the low-mid band ducks after each kick (side-chain compression). The beat grid
// comes from the rhythm features so that the track is not beat-tracked twice.

#include "velmora/analysis/rhythm.hpp"
#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/json.hpp"
#include "velmora/dsp/stft.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velmora::drums {

struct Band {
    const char* key;
    double lo_hz;
    double hi_hz;
    const char* drum;
};

/// The bands, in table order (ties in ownership go to the earlier band).
inline constexpr std::array<Band, 4> BANDS{{
    {"lf", 30.0, 120.0, "kick"},
    {"lm", 120.0, 300.0, "low-mid"},
    {"mid", 1000.0, 4000.0, "clap"},
    {"hf", 6000.0, 16000.0, "hats"},
}};
inline constexpr std::size_t LF = 0, LM = 1, MID = 2, HF = 3;

inline constexpr double MIN_DURATION_S = 8.0;
inline constexpr double MIN_ONSET_DENSITY = 0.5;  // rhythm onsets per second
inline constexpr double LABELED_TEMPO_CONF = 0.4;
inline constexpr double DUCK_THRESHOLD_DB = -2.0;  // sidechained when strictly below
inline constexpr double ENV_SMOOTH_S = 0.001;
inline constexpr double PEAK_GUARD_S = 0.01;
inline constexpr double PEAK_WINDOW_S = 0.005;
inline constexpr std::size_t PEAKS_PER_10S = 20;
inline constexpr std::size_t PEAKS_MIN = 100;
inline constexpr std::size_t PEAKS_MAX = 2000;
inline constexpr double TARGET_DECIMATED_SR = 2756.0;
inline constexpr double HOP_SECONDS = 0.011609977324263039;  // 512 samples at 44.1 kHz
inline constexpr std::size_t DECIMATED_N_FFT = 256;
inline constexpr double HPSS_MARGIN_HARMONIC = 1.0;
inline constexpr double HPSS_MARGIN_PERCUSSIVE = 3.0;
inline constexpr std::size_t SUPERFLUX_MAX_SIZE = 3;
inline constexpr double GRID_TOLERANCE_S = 0.05;
inline constexpr std::size_t FLUX_FRAME_LAG = 3;
inline constexpr std::size_t FULL_N_FFT = 2048;
inline constexpr double LF_EXCLUSION_S = 0.025;
inline constexpr double LF_EXCLUSION_MIN_STRENGTH = 0.5;
inline constexpr double DUCK_PRE_S = 0.05;
inline constexpr double DUCK_POST_START_S = 0.02;
inline constexpr double DUCK_POST_END_S = 0.06;
inline constexpr std::size_t PRESENCE_MIN_ONSETS = 4;

/// One band's figures; a field that was not measured is NaN (null in the report).
struct BandFeatures {
    double onset_density = 0.0;      // onsets per second
    double median_onset_db = 0.0;    // dB of the median onset level of the band envelope
    double crest_db = 0.0;           // dB, envelope peak over its RMS
    double peak_ownership = 0.0;     // 0..1
    double onset_centroid_hz = 0.0;  // Hz

    bool operator==(const BandFeatures&) const = default;  // NaN fields never compare equal
};

enum class Tier { skipped, unlabeled, labeled };
/// "skipped", "unlabeled" or "labeled".
const char* tier_text(Tier tier) noexcept;

struct DrumFeatures {
    BandFeatures lf, lm, mid, hf;
    double duck_depth_db = 0.0;
    bool sidechained = false;
    Tier tier = Tier::skipped;
    bool kick_present = false;
    bool clap_present = false;
    bool hat_present = false;
    long long peaks_sampled = 0;

    bool operator==(const DrumFeatures&) const = default;
    const BandFeatures& band(std::size_t i) const;
    BandFeatures& band(std::size_t i);
};

/// Four zero bands, duck depth 0.0, every flag false, tier skipped, no peaks.
inline constexpr DrumFeatures ZERO_FEATURES{};

/// The flat form: `lf`, `lm`, `mid`, `hf` (each {onset_density, median_onset_db, crest_db,
/// peak_ownership, onset_centroid_hz}), duck_depth_db, sidechained, tier, kick_present,
/// clap_present, hat_present, peaks_sampled, in that order. NaN numbers stay NaN (the wire
/// writes them as null).
Json to_json(const DrumFeatures& features);

/// Drum features of frames x channels audio at sr Hz, given the track's rhythm features and
/// its beat grid in seconds (nullopt: tracked here when needed; an empty grid: no grid
/// filtering). Tracks under 8 s, silent tracks, an sr that is not finite and positive, and a
/// rhythm onset density below 0.5 give ZERO_FEATURES; a tempo confidence below 0.4 gives the
/// "unlabeled" tier (crest and ownership only).
DrumFeatures extract_drum_features(const FloatBuffer& audio, double sr, const rhythm::RhythmFeatures& rhythm,
                                   const std::optional<std::vector<double>>& beats);
DrumFeatures extract_drum_features(const std::vector<float>& mono, double sr, const rhythm::RhythmFeatures& rhythm,
                                   const std::optional<std::vector<double>>& beats);

struct OnsetScore {
    double precision = 0.0;
    double recall = 0.0;
    double f1 = 0.0;
};

/// Matches each detected time, in order, to the first unmatched reference time within
/// `tolerance` seconds (inclusive). precision = hits / max(1, detected), recall = hits /
/// max(1, reference), F1 = 2PR / max(1e-9, P + R). An evaluation aid; the analysis never calls it.
OnsetScore score_onsets(const std::vector<double>& detected, const std::vector<double>& reference,
                        double tolerance = GRID_TOLERANCE_S);

// ----- steps of the extraction, exposed for their own tests -----
namespace detail {

/// Sizes derived from the sample rate (sr finite and positive).
std::size_t full_hop(double sr);           // max(1, round(HOP_SECONDS * sr)), ties to even
std::size_t decimation_factor(double sr);  // max(1, floor(sr / 2756))
std::size_t decimated_hop(double sr);      // max(1, round(HOP_SECONDS * sr / factor))
std::size_t smoothing_width(double sr);    // max(3, floor(ENV_SMOOTH_S * sr)) samples

/// Band envelope: 4th-order Butterworth band-pass lo..hi (hi limited to 0.99 * sr/2; all zeros
/// when lo >= hi) run forward in 32-bit floats, rectified, then a centred moving average of
/// smoothing_width(sr) samples with zeros outside the signal.
std::vector<float> band_envelope(const std::vector<float>& mono, double sr, double lo_hz, double hi_hz);

/// 20*log10(peak / RMS); 0.0 when empty or either is <= 1e-12.
double crest_db(const std::vector<float>& env);

/// clamp(floor(20 * duration / 10), 100, 2000).
std::size_t peak_count_for(double duration_s);

using Envelopes = std::array<std::vector<float>, 4>;

struct Ownership {
    std::array<double, 4> shares{};  // per band, 0..1
    long long peaks_sampled = 0;
};

/// Shares of the loudest, at least 10 ms apart, mono peaks credited to the band whose envelope
/// sums highest within 5 ms around each. Ties between equal samples go to the earlier sample.
Ownership peak_ownership(const std::vector<float>& mono, double sr, const Envelopes& envelopes);

struct TimedOnsets {
    std::vector<double> times;      // seconds, ascending
    std::vector<double> strengths;  // envelope value at each onset (low band only)
};

/// Decimated percussive magnitude spectrum shared by the low-band detectors.
struct DecimatedSpectrum {
    dsp::Spectrogram magnitude;  // rows: DECIMATED_N_FFT/2 + 1 bins
    double sr = 0.0;             // decimated rate
    std::size_t hop = 1;         // decimated hop
};
DecimatedSpectrum decimated_percussive_spectrum(const std::vector<float>& mono, double sr);

/// Full-rate magnitude spectrum (FULL_N_FFT, full_hop(sr)).
dsp::Spectrogram full_magnitude(const std::vector<float>& mono, double sr);

/// Kick and low-mid onsets from the percussive spectrum, with strengths; kept within
/// GRID_TOLERANCE_S of the nearest beat when a non-empty grid is given.
TimedOnsets low_band_onsets(const DecimatedSpectrum& perc, double lo_hz, double hi_hz,
                            const std::vector<double>* beats);

/// Clap and hat onsets from the full-rate magnitude, without kick bleed (see exclude_kick_bleed).
std::vector<double> high_band_onsets(const dsp::Spectrogram& mag, double sr, double lo_hz, double hi_hz,
                                     const TimedOnsets& kicks, bool kicks_have_strengths);

/// Onsets strictly farther than LF_EXCLUSION_S from every gating kick time; the gating kicks are
/// those of strength >= 0.5 (all of them without strengths); no gating kick keeps every onset.
std::vector<double> exclude_kick_bleed(const std::vector<double>& onsets, const TimedOnsets& kicks,
                                       bool kicks_have_strengths);

/// Median over kick onsets of the low-mid level change (dB) from the 50 ms before each kick to
/// 20..60 ms after it; 0.0 without kicks or usable windows.
double duck_depth_db(const std::vector<double>& kick_times, const std::vector<float>& lm_env, double sr);

/// Magnitude-weighted mean frequency of the band's bins over the onset frames; NaN when there
/// is nothing to weigh.
double onset_centroid_hz(const dsp::Spectrogram& mag, double sr, double lo_hz, double hi_hz,
                         const std::vector<double>& onsets);

/// One band's record; onsets nullopt (unlabeled tier) leaves density, level and centroid NaN.
BandFeatures band_features(const std::optional<std::vector<double>>& onsets, double ownership,
                           const std::vector<float>& env, const dsp::Spectrogram& mag, double sr, double duration_s,
                           double lo_hz, double hi_hz);

}  // namespace detail

}  // namespace velmora::drums
