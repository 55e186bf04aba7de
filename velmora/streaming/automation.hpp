#pragma once
// Gain automation of long mixes: the points a user sets on the review screen, their wire
// form, their validation, and the automation gain at any time or frame.
//
// The curve: time 0 carries an implicit 0 dB point and each point's gain is reached exactly
// at its time. Before a point the gain holds the previous value and then ramps linearly
// in dB over `ramp_seconds` ending at the point; when the point lies less than two ramp
// lengths after its predecessor (or after time 0) the ramp spans the whole interval
// instead. After the last point the gain holds. All functions are pure.
//
// Every number taken here passes one finite conversion: JSON numbers, booleans (1 and 0)
// and numeric text are accepted; anything else, or a value that converts to an infinity or
// NaN, fails with ValueError "<name> must be finite".

#include "velmora/core/json.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace velmora {

inline constexpr double AUTOMATION_RAMP_SECONDS = 8.0;
inline constexpr double AUTOMATION_MAX_GAIN_DB = 2.0;

struct AutomationPoint {
    double time_seconds = 0.0;  ///< seconds from the start of the file
    double gain_db = 0.0;

    bool operator==(const AutomationPoint&) const = default;
};

struct AutomationSpec {
    std::vector<AutomationPoint> points;  ///< sorted by time, at most one per time
    double ramp_seconds = AUTOMATION_RAMP_SECONDS;
    double max_gain_db = AUTOMATION_MAX_GAIN_DB;

    bool operator==(const AutomationSpec&) const = default;

    /// {points: [{time_seconds, gain_db}...], ramp_seconds, max_gain_db}.
    Json to_dict() const;

    /// Reads the wire form. Throws ValueError with one of:
    ///  "automation spec must be a mapping" (not an object);
    ///  "<name> must be finite" (a number that does not convert);
    ///  "invalid automation spec" (a missing key, `points` not a list, an item not an
    ///    object, a time of 0 or below);
    ///  "ramp_seconds and max_gain_db must be non-negative".
    /// Gains are clamped to +-max_gain_db; a later point with the same time wins.
    static AutomationSpec from_dict(const Json& value);
};

/// Points checked against a duration: each time strictly between 0 and duration_seconds,
/// gains clamped to +-max_gain_db, a later point with the same time winning, sorted.
/// Throws ValueError "duration_seconds must be positive; ramp_seconds and max_gain_db must
/// be non-negative", "time_seconds must be greater than 0 and less than duration" or a
/// finite-conversion error.
AutomationSpec normalize_automation(const std::vector<AutomationPoint>& points, double duration_seconds,
                                    double ramp_seconds = AUTOMATION_RAMP_SECONDS,
                                    double max_gain_db = AUTOMATION_MAX_GAIN_DB);
/// normalize_automation for points as received: a list of objects with `time_seconds` and `gain_db`;
/// anything else fails with "points require time_seconds and gain_db".
AutomationSpec normalize_automation_json(const Json& points, double duration_seconds,
                                         double ramp_seconds = AUTOMATION_RAMP_SECONDS,
                                         double max_gain_db = AUTOMATION_MAX_GAIN_DB);

/// Gain in dB at `seconds` (clamped to 0 ... duration_seconds). Throws ValueError
/// "duration_seconds must be positive" or a finite-conversion error.
double gain_at_time(const AutomationSpec& spec, double seconds, double duration_seconds);

/// gain_at_time at position / sample_rate for every position (positions clamped to
/// 0 ... duration_seconds x sample_rate). Throws ValueError "duration_seconds and
/// sample_rate must be positive" or a finite-conversion error.
std::vector<double> gain_at_frames(const AutomationSpec& spec, const std::vector<double>& frames, double sample_rate,
                                   double duration_seconds);
/// The same into `out` (resized to frames.size(), its storage reused from call to call).
void gain_at_frames(const AutomationSpec& spec, const std::vector<double>& frames, double sample_rate,
                    double duration_seconds, std::vector<double>& out);

/// A function from a frame number to its gain in dB; frames are clamped to
/// 0 ... total_frames. Throws ValueError "duration_seconds and sample_rate must be
/// positive; total_frames must be a non-negative integer" or "duration_seconds must match
/// total_frames / sample_rate" (relative or absolute tolerance 1e-6).
std::function<double(std::int64_t)> schedule_gain(const AutomationSpec& spec, double duration_seconds,
                                                  double sample_rate, std::int64_t total_frames);

/// The finite conversion of one received value; `name` goes into the error text.
double finite_number(const Json& value, const char* name);

}  // namespace velmora
