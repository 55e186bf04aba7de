#pragma once
// Tempo and rhythm of a decoded track, measured once on the full-buffer analysis route.
//
// The record feeds the report's `rhythm` object, the genre classifier, and gives the drum
// layer its beat grid. Every frame-based step runs at the track's rate with hop 512.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/json.hpp"

#include <cstddef>
#include <vector>

namespace velmora::rhythm {

inline constexpr double MIN_DURATION_S = 8.0;   // shorter tracks get the zero record
inline constexpr std::size_t HOP = 512;         // samples per frame, every operation
inline constexpr double START_BPM = 120.0;      // beat-tracker start tempo
inline constexpr double OCTAVE_LOW_BPM = 70.0;  // tempi in 70..180 are kept as found
inline constexpr double OCTAVE_HIGH_BPM = 180.0;
inline constexpr double FALLBACK_CONFIDENCE = 0.4;  // below this the pulse fallback runs
inline constexpr double TEMPO_SPREAD_BPM = 10.0;    // local tempo spread above this: varying

/// Fields in report order. Numbers are rounded (bpm to 1 decimal, the rest to 3), ties to even.
struct RhythmFeatures {
    double bpm = 0.0;                // beats per minute, 0.0 when no tempo is found
    double tempo_confidence = 0.0;   // 0..1
    double onset_density = 0.0;      // onsets per second
    double rhythm_regularity = 0.0;  // 0..1
    double beat_strength = 0.0;      // 0..1
    bool tempo_varying = false;

    bool operator==(const RhythmFeatures&) const = default;
};

/// Every number 0.0 and tempo_varying false.
inline constexpr RhythmFeatures ZERO_FEATURES{};

/// The report's `rhythm` object, keys in field order.
Json to_json(const RhythmFeatures& features);

/// A record with the beat grid it was measured with (seconds, ascending; empty whenever the
/// record is the zero record).
struct RhythmWithBeats {
    RhythmFeatures features;
    std::vector<double> beat_times;
};

/// Rhythm features of frames x channels audio at sr Hz (the channels are averaged as 32-bit
/// floats). Tracks under 8 s, all-zero tracks, an sr that is not a finite positive number, and
/// tracks whose onset envelope cannot be formed or is never positive give ZERO_FEATURES.
/// A failure after the envelope (e.g. out of memory) propagates.
RhythmFeatures extract_rhythm_features(const FloatBuffer& audio, double sr);
/// The same for a one-dimensional (mono) signal.
RhythmFeatures extract_rhythm_features(const std::vector<float>& mono, double sr);
/// The record and its beat times.
RhythmWithBeats extract_rhythm_features_with_beats(const FloatBuffer& audio, double sr);
RhythmWithBeats extract_rhythm_features_with_beats(const std::vector<float>& mono, double sr);

/// The mean of the channels per frame as 32-bit floats (one channel is copied as is).
std::vector<float> to_mono(const FloatBuffer& audio);

// ----- steps of the extraction, exposed for their own tests -----
namespace detail {

/// Mean over all frames of the autocorrelation tempogram (384 lags) of env at the lag nearest
/// to 60/tempo * sr/512 (ties to even); 0.0 for an empty env, tempo <= 0, lag 0 or a lag
/// beyond the tempogram. Only ranks candidate tempi against each other.
double tempogram_row_strength(const std::vector<double>& env, double tempo, double sr);

/// A tempo in 70..180 BPM is kept; otherwise it competes with its double (below 70) or half
/// (above 180) by tempogram row strength, the unchanged tempo winning ties.
double fix_octave_errors(double tempo, const std::vector<double>& env, double sr);

/// Peak ratio (mean envelope at the beats over its median, minus 1, over 6, clamped to 0..1)
/// times the regularity of the beat intervals (1 - 2 * their coefficient of variation,
/// clamped). 0.0 with fewer than 3 beats or an envelope that is empty or never positive.
double beat_consistency_confidence(const std::vector<std::size_t>& beats, const std::vector<double>& env);

struct PulseTempo {
    double tempo = 0.0;
    bool varying = false;
};

/// Median of local tempi, varying when their population standard deviation exceeds 10 BPM.
/// No tempi gives {0, false}.
PulseTempo summarize_local_tempi(const std::vector<double>& tempi);

/// Tempo from the predominant local pulse of the mono signal: the pulse curve, its per-frame
/// tempi, then summarize_local_tempi. No pulse gives {0, false}.
PulseTempo plp_fallback(const std::vector<float>& mono, double sr);

/// The same from the mono signal's median-aggregated onset envelope at hop 512.
PulseTempo plp_fallback_from_envelope(const std::vector<double>& median_env, double sr);

}  // namespace detail

}  // namespace velmora::rhythm
