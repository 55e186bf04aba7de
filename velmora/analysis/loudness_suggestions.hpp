#pragma once
// Level-change suggestions for long mixes: where the level steps up or down and stays
// there, an inactive suggestion to even it out, derived from the streaming meter's
// momentary loudness series. Conservative by design: 3-second series, 12-second evidence
// windows, at most one suggestion per 45 s and 24 per hour. Pure functions.

#include "velmora/core/json.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::loudness {

inline constexpr double METER_WINDOW_SECONDS = 0.4;  ///< momentary window of the input series
inline constexpr double METER_HOP_SECONDS = 0.1;     ///< spacing of the input series
inline constexpr double SHORT_TERM_WINDOW_SECONDS = 3.0;
inline constexpr double MIN_CHANGE_DB = 1.5;
inline constexpr double MIN_SUGGESTION_SPACING_SECONDS = 45.0;
inline constexpr int MAX_SUGGESTIONS_PER_HOUR = 24;

/// (seconds, LUFS).
using LoudnessPoint = std::pair<double, double>;
using LoudnessSeries = std::vector<LoudnessPoint>;

struct LoudnessEvidence {
    double window_seconds = 12.0;
    double before_lufs = 0.0;         ///< median level before the step
    double after_lufs = 0.0;          ///< median level after the step
    double detected_change_db = 0.0;  ///< after - before

    Json to_dict() const;
    bool operator==(const LoudnessEvidence&) const = default;
};

struct LevelChangeSuggestion {
    double time_seconds = 0.0;        ///< time of the step in the 3 s series
    std::string kind = "suggestion";  ///< always "suggestion"
    std::string evidence_strength;    ///< "strong", "mixed" (or "weak" when read)
    LoudnessEvidence evidence;
    std::optional<double> recommended_adjustment_db;  ///< dB; detected ones always carry one
    // A suggestion never carries an applied gain: `active_gain_db` is always null.

    /// {time_seconds, kind, evidence_strength, evidence, recommended_adjustment_db, active_gain_db}.
    Json to_dict() const;
    /// Reads one object; throws ValueError "level change suggestion must be a mapping",
    /// "malformed level change suggestion" or "level change suggestion values must be finite".
    static LevelChangeSuggestion from_dict(const Json& value);
    bool operator==(const LevelChangeSuggestion&) const = default;
};

/// The 3-second series: energy means of every run of 31 consecutive momentary values,
/// timed at the run's last value. Empty with fewer than 31 values or any non-finite input.
LoudnessSeries aggregate_short_term_loudness(const LoudnessSeries& momentary);

/// Suggestions in ascending time from the 3-second series; empty for non-finite input.
std::vector<LevelChangeSuggestion> detect_level_change_suggestions(const LoudnessSeries& short_term);

/// Candidates by |change| descending (earlier first on a tie), keeping each one at least
/// 45 s from every one kept before it; strongest first.
std::vector<LevelChangeSuggestion> retain_strongest_by_spacing(const std::vector<LevelChangeSuggestion>& candidates);

}  // namespace velmora::loudness
