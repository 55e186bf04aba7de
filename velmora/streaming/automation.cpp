/*
 * Turns lists of gain points into a checked, sorted spec and evaluates the curve that spec
 * describes. Specs are read by from_dict or built by the two normalize functions, which also hold
 * the points to a duration; all three paths clamp the gains and end in sorted_unique. The
 * evaluators share gain_at_clamped, which relies on that order and on a time already limited to
 * the duration. They check duration and rate but not the spec, so a spec filled by hand must
 * already be sorted and finite.
 */
#include "velmora/streaming/automation.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/float_text.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace velmora {

namespace {

// The header lists these texts word for word for callers, so a change here needs the same change
// there.
constexpr const char* kMapping = "automation spec must be a mapping";
constexpr const char* kInvalid = "invalid automation spec";
constexpr const char* kNegative = "ramp_seconds and max_gain_db must be non-negative";
constexpr const char* kNormalizeBounds =
    "duration_seconds must be positive; ramp_seconds and max_gain_db must be non-negative";
constexpr const char* kPointKeys = "points require time_seconds and gain_db";
constexpr const char* kPointRange = "time_seconds must be greater than 0 and less than duration";
constexpr const char* kDurationPositive = "duration_seconds must be positive";
constexpr const char* kRatePositive = "duration_seconds and sample_rate must be positive";
constexpr const char* kScheduleBounds =
    "duration_seconds and sample_rate must be positive; total_frames must be a non-negative integer";
constexpr const char* kScheduleMismatch = "duration_seconds must match total_frames / sample_rate";

[[noreturn]] void fail_finite(const char* name) { throw ValueError(std::string(name) + " must be finite"); }

void require_finite(double value, const char* name) {
    if (!std::isfinite(value)) fail_finite(name);
}

// from_dict calls this before it has rejected a negative limit. Nested min and max stay defined
// then, while std::clamp is undefined for crossed bounds: limit -2 gives 2 here, and the spec is
// refused afterwards.
double clamp_gain(double gain, double limit) { return std::max(-limit, std::min(limit, gain)); }

/// Points keyed by time (a later one replacing an earlier one), in time order.
std::vector<AutomationPoint> sorted_unique(const std::vector<AutomationPoint>& points) {
    // The ordered map both sorts and removes duplicates, and assignment through [] lets the later
    // gain win: (5, 1), (3, 2), (5, -1) becomes (3, 2), (5, -1). A NaN key would break the map's
    // ordering, so callers check times for finiteness first.
    std::map<double, double> by_time;
    for (const auto& p : points) by_time[p.time_seconds] = p.gain_db;
    std::vector<AutomationPoint> out;
    out.reserve(by_time.size());
    for (const auto& [t, g] : by_time) out.push_back({t, g});
    return out;
}

/// The curve at a time already clamped to 0 ... duration.
double gain_at_clamped(const AutomationSpec& spec, double t) {
    double prev_time = 0.0;
    double prev_gain = 0.0;
    for (std::size_t i = 0; i < spec.points.size(); ++i) {
        const AutomationPoint& p = spec.points[i];
        if (t < p.time_seconds) {
            const double interval = p.time_seconds - prev_time;
            // With 8 s ramps, a point at 10 s lies less than 16 s after time 0, so its ramp starts
            // at 0. A next point at 30 s lies 20 s later, so the gain holds until 22 s; going from
            // 2 dB to -2 dB, it reads 2 - 4 * 4 / 8 = 0 dB at 26 s.
            const double ramp_start =
                interval < 2.0 * spec.ramp_seconds ? prev_time : p.time_seconds - spec.ramp_seconds;
            // This return also protects the division below: with ramp_seconds 0 the ramp starts at
            // the point itself, so a time before the point leaves here and the divisor is never
            // zero.
            if (t < ramp_start) return prev_gain;
            return prev_gain + (p.gain_db - prev_gain) * (t - ramp_start) / (p.time_seconds - ramp_start);
        }
        // Beyond this line t is later than p and another point follows, so p becomes the start of
        // the next segment.
        if (t == p.time_seconds || i + 1 == spec.points.size()) return p.gain_db;
        prev_time = p.time_seconds;
        prev_gain = p.gain_db;
    }
    return 0.0;  // no points
}

}  // namespace

double finite_number(const Json& value, const char* name) {
    double out = 0.0;
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1.0 : 0.0;
    } else if (value.is_number()) {
        out = value.get<double>();
    } else if (value.is_string()) {
        const auto parsed = parse_float_text(value.get_ref<const std::string&>());
        // fail_finite does not return, so the dereference below is reached only with a parsed
        // value.
        if (!parsed) fail_finite(name);
        out = *parsed;
    } else {
        fail_finite(name);
    }
    // One check for every branch: whichever way the number arrived, an infinity or NaN stops here.
    require_finite(out, name);
    return out;
}

// from_dict reads these same keys, so the two must change together.
Json AutomationSpec::to_dict() const {
    Json list = Json::array();
    for (const auto& p : points) list.push_back(Json{{"time_seconds", p.time_seconds}, {"gain_db", p.gain_db}});
    return Json{{"points", std::move(list)}, {"ramp_seconds", ramp_seconds}, {"max_gain_db", max_gain_db}};
}

AutomationSpec AutomationSpec::from_dict(const Json& value) {
    if (!value.is_object()) throw ValueError(kMapping);
    // Any failure here other than a finite conversion reads as a malformed spec.
    struct Invalid {};
    AutomationSpec spec;
    std::vector<AutomationPoint> points;
    try {
        // Only an absent key takes the default. A key present with null goes to finite_number,
        // which rejects it.
        spec.ramp_seconds = value.contains("ramp_seconds") ? finite_number(value["ramp_seconds"], "ramp_seconds")
                                                           : AUTOMATION_RAMP_SECONDS;
        // Must be read before the points, whose gains are clamped to it in the loop below.
        spec.max_gain_db =
            value.contains("max_gain_db") ? finite_number(value["max_gain_db"], "max_gain_db") : AUTOMATION_MAX_GAIN_DB;
        if (value.contains("points")) {
            const Json& list = value["points"];
            if (!list.is_array()) throw Invalid{};
            for (const Json& item : list) {
                // The order of checks decides the error: an item with an unreadable time and no
                // gain_db reports the time as not finite, not the spec as invalid.
                if (!item.is_object() || !item.contains("time_seconds")) throw Invalid{};
                const double t = finite_number(item["time_seconds"], "time_seconds");
                if (!item.contains("gain_db")) throw Invalid{};
                const double g = finite_number(item["gain_db"], "gain_db");
                // No upper bound is tested because no duration is known here; a point past the end
                // of a file is accepted.
                if (t <= 0.0) throw Invalid{};
                points.push_back({t, clamp_gain(g, spec.max_gain_db)});
            }
        }
    } catch (const Invalid&) {
        throw ValueError(kInvalid);
    }
    // Tested after the points, so a spec with a negative ramp and a malformed point reports the
    // malformed point.
    if (spec.ramp_seconds < 0.0 || spec.max_gain_db < 0.0) throw ValueError(kNegative);
    spec.points = sorted_unique(points);
    return spec;
}

AutomationSpec normalize_automation(const std::vector<AutomationPoint>& points, double duration_seconds,
                                    double ramp_seconds, double max_gain_db) {
    require_finite(duration_seconds, "duration_seconds");
    require_finite(ramp_seconds, "ramp_seconds");
    require_finite(max_gain_db, "max_gain_db");
    if (duration_seconds <= 0.0 || ramp_seconds < 0.0 || max_gain_db < 0.0) throw ValueError(kNormalizeBounds);
    std::vector<AutomationPoint> kept;
    kept.reserve(points.size());
    for (const auto& p : points) {
        require_finite(p.time_seconds, "time_seconds");
        require_finite(p.gain_db, "gain_db");
        // Both ends are excluded: for a duration of 60, times 0 and 60 are refused.
        if (!(p.time_seconds > 0.0 && p.time_seconds < duration_seconds)) throw ValueError(kPointRange);
        kept.push_back({p.time_seconds, clamp_gain(p.gain_db, max_gain_db)});
    }
    return AutomationSpec{sorted_unique(kept), ramp_seconds, max_gain_db};
}

AutomationSpec normalize_automation_json(const Json& points, double duration_seconds, double ramp_seconds,
                                         double max_gain_db) {
    // These checks are repeated in normalize_automation, but running them here first means a bad
    // duration is reported before any malformed point.
    require_finite(duration_seconds, "duration_seconds");
    require_finite(ramp_seconds, "ramp_seconds");
    require_finite(max_gain_db, "max_gain_db");
    if (duration_seconds <= 0.0 || ramp_seconds < 0.0 || max_gain_db < 0.0) throw ValueError(kNormalizeBounds);
    if (!points.is_array()) throw ValueError(kPointKeys);
    std::vector<AutomationPoint> read;
    read.reserve(points.size());
    for (const Json& item : points) {
        // Both keys are checked before either value is converted, unlike in from_dict, so a
        // missing gain_db is reported ahead of an unreadable time.
        if (!item.is_object() || !item.contains("time_seconds") || !item.contains("gain_db")) {
            throw ValueError(kPointKeys);
        }
        const double t = finite_number(item["time_seconds"], "time_seconds");
        const double g = finite_number(item["gain_db"], "gain_db");
        if (!(t > 0.0 && t < duration_seconds)) throw ValueError(kPointRange);  // point by point, in order
        read.push_back({t, g});
    }
    // Clamping, sorting and removal of duplicate times are left to this call.
    return normalize_automation(read, duration_seconds, ramp_seconds, max_gain_db);
}

double gain_at_time(const AutomationSpec& spec, double seconds, double duration_seconds) {
    require_finite(duration_seconds, "duration_seconds");
    if (duration_seconds <= 0.0) throw ValueError(kDurationPositive);
    // Needed before the clamp, which would let a NaN through.
    require_finite(seconds, "seconds");
    return gain_at_clamped(spec, std::clamp(seconds, 0.0, duration_seconds));
}

std::vector<double> gain_at_frames(const AutomationSpec& spec, const std::vector<double>& frames, double sample_rate,
                                   double duration_seconds) {
    std::vector<double> out;
    gain_at_frames(spec, frames, sample_rate, duration_seconds, out);
    return out;
}

// `out` must not be the same vector as `frames`, since it is zeroed before the positions are read.
// Odd positions do not throw: NaN and negatives count as 0, and infinity counts as the last
// position.
void gain_at_frames(const AutomationSpec& spec, const std::vector<double>& frames, double sample_rate,
                    double duration_seconds, std::vector<double>& out) {
    require_finite(sample_rate, "sample_rate");
    require_finite(duration_seconds, "duration_seconds");
    if (sample_rate <= 0.0 || duration_seconds <= 0.0) throw ValueError(kRatePositive);
    const double last = duration_seconds * sample_rate;
    out.assign(frames.size(), 0.0);
    // Without points the curve is 0 dB throughout, which the assign above has already written.
    if (spec.points.empty()) return;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // NaN positions compare false both ways; std::clamp would pass them through.
        const double position = frames[i] >= 0.0 ? std::min(frames[i], last) : 0.0;
        out[i] = gain_at_clamped(spec, position / sample_rate);
    }
}

std::function<double(std::int64_t)> schedule_gain(const AutomationSpec& spec, double duration_seconds,
                                                  double sample_rate, std::int64_t total_frames) {
    require_finite(sample_rate, "sample_rate");
    require_finite(duration_seconds, "duration_seconds");
    if (sample_rate <= 0.0 || duration_seconds <= 0.0 || total_frames < 0) throw ValueError(kScheduleBounds);
    const double expected = static_cast<double>(total_frames) / sample_rate;
    // The tolerance is relative above one second and 1e-6 s below it. For 2,880,000 frames at
    // 48000 the expected length is 60 s and the tolerance 6e-5 s, a little under three frames.
    const double tolerance = std::max(1e-6 * std::max(std::fabs(duration_seconds), std::fabs(expected)), 1e-6);
    if (std::fabs(duration_seconds - expected) > tolerance) throw ValueError(kScheduleMismatch);
    // The lambda holds its own copy of the spec, so it stays valid after the caller's spec changes
    // or is destroyed.
    return [spec, duration_seconds, sample_rate, total_frames](std::int64_t frame) {
        const std::int64_t clamped = std::clamp<std::int64_t>(frame, 0, total_frames);
        // The second clamp matters because total_frames / sample_rate may exceed the duration by
        // up to the tolerance.
        return gain_at_clamped(spec, std::clamp(static_cast<double>(clamped) / sample_rate, 0.0, duration_seconds));
    };
}

}  // namespace velmora
