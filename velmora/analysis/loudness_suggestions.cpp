/*
 * Turns a momentary loudness series into a 3-second one, and a 3-second one into level-change
 * suggestions. Aggregation and detection both sort and de-duplicate their input first, so points
 * may come in any order. Detection slides two windows along the series, one before and one after
 * each point, and compares their medians. The candidates are then thinned by spacing, cut to a
 * number that depends on the time covered, and put back in time order. Window positions belong to
 * one detection pass and only move forward. Separate conversions write suggestions as JSON and
 * read them back with validation.
 */
#include "velmora/analysis/loudness_suggestions.hpp"

#include "velmora/core/errors.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>

namespace velmora::loudness {

namespace {

constexpr std::size_t SHORT_TERM_VALUES = 31;  // 3.0 s of 0.1 s hops, both ends included
constexpr double LUFS_OFFSET = 0.691;          // BS.1770 offset between energy and LUFS
constexpr double EVIDENCE_WINDOW_SECONDS = 12.0;
constexpr double AFTER_START_SECONDS = 3.0;  // the after window starts past the step's own 3 s
constexpr double AFTER_END_SECONDS = 15.0;   // ... and spans one evidence window
// Counted in points, not seconds: near either end of the series a window is cut short, and with
// fewer points than this no candidate is made.
constexpr std::size_t MIN_WINDOW_VALUES = 4;
// A window whose highest and lowest values lie further apart than this is not steady enough to
// stand for one level.
constexpr double MAX_WINDOW_RANGE_DB = 1.0;
constexpr double STRONG_CHANGE_DB = 3.0;
constexpr double STRONG_MAX_RANGE_DB = 0.5;
// Reached at a change of 4 dB, because half the change is recommended: a rise of 6 dB gives -2 dB,
// not -3 dB.
constexpr double MAX_ADJUSTMENT_DB = 2.0;

// Sorted by time, equal times collapsed to the later value; nullopt on any non-finite value.
std::optional<LoudnessSeries> normalised(const LoudnessSeries& series) {
    // Checked before sorting, since a NaN time would break the ordering that std::stable_sort
    // requires.
    for (const auto& [t, l] : series)
        if (!std::isfinite(t) || !std::isfinite(l)) return std::nullopt;
    LoudnessSeries sorted = series;
    // Stable, so that points with equal times keep their input order and the last one given is the
    // one that survives below.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    LoudnessSeries out;
    out.reserve(sorted.size());
    for (const auto& p : sorted) {
        if (!out.empty() && out.back().first == p.first)
            out.back() = p;  // the later of equal times wins
        else
            out.push_back(p);
    }
    return out;
}

// Values of a window that slides forward: count, range and median in O(log n) per step.
// `low` holds the smaller half (one more on an odd count), `high` the larger half.
class SlidingWindow {
public:
    void insert(double x) {
        if (low_.empty() || x <= *low_.rbegin())
            low_.insert(x);
        else
            high_.insert(x);
        rebalance();
    }
    // Needs x to be in the window. When copies of x lie in both halves, x equals the top of low_,
    // so the first branch is taken and find succeeds. Erasing by iterator removes a single copy,
    // where erasing by value would drop all equal ones.
    void erase(double x) {
        if (x <= *low_.rbegin())
            low_.erase(low_.find(x));
        else
            high_.erase(high_.find(x));
        rebalance();
    }
    std::size_t size() const noexcept { return low_.size() + high_.size(); }
    // Needs a non-empty window. With one value high_ is empty and the range is 0.
    double range() const {
        const double hi = high_.empty() ? *low_.rbegin() : *high_.rbegin();
        return hi - *low_.begin();
    }
    // Needs a non-empty window. The values 1, 2, 4 are held as {1, 2} and {4} and give 2; adding 7
    // gives {1, 2} and {4, 7}, so 3.
    double median() const {
        if (low_.size() > high_.size()) return *low_.rbegin();
        return (*low_.rbegin() + *high_.begin()) / 2.0;
    }

private:
    // Restores the rule that low_ is as large as high_ or one larger. One move is enough, because
    // an insert or erase changes one half by one element.
    void rebalance() {
        if (low_.size() > high_.size() + 1) {
            auto it = std::prev(low_.end());
            // Copied across before the erase, which destroys the element the iterator points to.
            high_.insert(*it);
            low_.erase(it);
        } else if (high_.size() > low_.size()) {
            auto it = high_.begin();
            low_.insert(*it);
            high_.erase(it);
        }
    }
    std::multiset<double> low_;
    std::multiset<double> high_;
};

// Keeps [lo, hi) of `series` in `window` as both ends move forward.
struct WindowCursor {
    std::size_t lo = 0, hi = 0;
    SlidingWindow window;

    // Inserts before it erases, so a value is present when erase looks for it, even if the new
    // start lies beyond the old end. Needs new_lo <= new_hi, and neither bound may go back,
    // because values already dropped are not read again.
    void move_to(const LoudnessSeries& series, std::size_t new_lo, std::size_t new_hi) {
        while (hi < new_hi) window.insert(series[hi++].second);
        while (lo < new_lo) window.erase(series[lo++].second);
    }
};

// First index at or after `from` whose time is >= t (times ascending).
std::size_t advance_to(const LoudnessSeries& series, std::size_t from, double t) {
    while (from < series.size() && series[from].first < t) ++from;
    // Equals series.size() when no such time exists, which leaves a window cut short or empty at
    // the end of the series.
    return from;
}

[[noreturn]] void malformed() { throw ValueError("malformed level change suggestion"); }

// A number from a JSON number, a boolean or a text holding a decimal number.
double to_number(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) malformed();
    std::string text = v.get<std::string>();
    // Taking unsigned char keeps std::isspace defined for bytes above 127, which are negative
    // where char is signed.
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    // Decimal numbers and the words nan/inf/infinity only: no hex, no "nan(...)".
    if (text.empty() || text.find_first_of("xX()") != std::string::npos) malformed();
    char* end = nullptr;
    const double x = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it can't use, so "12 dB" ends early and is refused. The
    // words inf and nan get through here and are caught by finite().
    if (end != text.c_str() + text.size()) malformed();
    return x;
}

const Json& member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) malformed();
    return *it;
}

double finite(double x) {
    if (!std::isfinite(x)) throw ValueError("level change suggestion values must be finite");
    return x;
}

}  // namespace

Json LoudnessEvidence::to_dict() const {
    return Json{{"window_seconds", window_seconds},
                {"before_lufs", before_lufs},
                {"after_lufs", after_lufs},
                {"detected_change_db", detected_change_db}};
}

Json LevelChangeSuggestion::to_dict() const {
    return Json{
        {"time_seconds", time_seconds},
        {"kind", kind},
        {"evidence_strength", evidence_strength},
        {"evidence", evidence.to_dict()},
        {"recommended_adjustment_db", recommended_adjustment_db ? Json(*recommended_adjustment_db) : Json(nullptr)},
        {"active_gain_db", nullptr}};
}

// Keys that are not looked up here, active_gain_db among them, are ignored. The kind is checked
// but not copied, since a new suggestion already holds the one accepted value.
LevelChangeSuggestion LevelChangeSuggestion::from_dict(const Json& value) {
    if (!value.is_object()) throw ValueError("level change suggestion must be a mapping");
    const Json& evidence = member(value, "evidence");
    if (!evidence.is_object()) malformed();
    const Json& kind = member(value, "kind");
    if (kind != Json("suggestion")) malformed();
    const Json& strength = member(value, "evidence_strength");
    if (strength != Json("weak") && strength != Json("mixed") && strength != Json("strong")) malformed();

    // Convert everything first, then check finiteness, so a malformed value wins.
    const double time = to_number(member(value, "time_seconds"));
    const double window = to_number(member(evidence, "window_seconds"));
    const double before = to_number(member(evidence, "before_lufs"));
    const double after = to_number(member(evidence, "after_lufs"));
    const double change = to_number(member(evidence, "detected_change_db"));
    // The adjustment may be missing or null, and both read as no value; the other fields read here
    // are required.
    std::optional<double> adjustment;
    auto adj = value.find("recommended_adjustment_db");
    if (adj != value.end() && !adj->is_null()) adjustment = to_number(*adj);

    LevelChangeSuggestion s;
    s.time_seconds = finite(time);
    s.evidence_strength = strength.get<std::string>();
    s.evidence = {finite(window), finite(before), finite(after), finite(change)};
    if (adjustment) s.recommended_adjustment_db = finite(*adjustment);
    return s;
}

LoudnessSeries aggregate_short_term_loudness(const LoudnessSeries& momentary) {
    const auto series = normalised(momentary);
    if (!series || series->size() < SHORT_TERM_VALUES) return {};

    // Levels are averaged as energy, not as decibels: 30 values of -20 LUFS and one of -10 give
    // about -18.9, where a plain mean of the decibels would give -19.7.
    std::vector<double> energy(series->size());
    for (std::size_t i = 0; i < energy.size(); ++i)
        energy[i] = std::pow(10.0, ((*series)[i].second + LUFS_OFFSET) / 10.0);

    // Each run is summed afresh: a running sum would carry cancellation error from loud
    // passages into the digital-silence floor that follows them.
    LoudnessSeries out;
    // The size check above keeps this unsigned subtraction from wrapping; 40 values give 10 runs.
    out.reserve(series->size() - SHORT_TERM_VALUES + 1);
    for (std::size_t end = SHORT_TERM_VALUES; end <= series->size(); ++end) {
        double sum = 0.0;
        for (std::size_t i = end - SHORT_TERM_VALUES; i < end; ++i) sum += energy[i];
        const double mean = sum / static_cast<double>(SHORT_TERM_VALUES);
        out.emplace_back((*series)[end - 1].first, -LUFS_OFFSET + 10.0 * std::log10(mean));
    }
    return out;
}

std::vector<LevelChangeSuggestion> retain_strongest_by_spacing(const std::vector<LevelChangeSuggestion>& candidates) {
    std::vector<LevelChangeSuggestion> order = candidates;
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        const double ca = std::fabs(a.evidence.detected_change_db);
        const double cb = std::fabs(b.evidence.detected_change_db);
        if (ca != cb) return ca > cb;
        return a.time_seconds < b.time_seconds;
    });
    std::vector<LevelChangeSuggestion> kept;
    std::set<double> kept_times;
    for (const auto& c : order) {
        const double t = c.time_seconds;
        // The set is ordered, so only the nearest kept time on each side needs a look. A gap of
        // exactly 45 s is accepted. With changes of 5, 4 and 3 dB at 100, 130 and 150 s, the one
        // at 130 is dropped and the one at 150 stays, since a dropped candidate blocks nothing.
        auto next = kept_times.lower_bound(t);
        if (next != kept_times.end() && *next - t < MIN_SUGGESTION_SPACING_SECONDS) continue;
        if (next != kept_times.begin() && t - *std::prev(next) < MIN_SUGGESTION_SPACING_SECONDS) continue;
        kept_times.insert(t);
        kept.push_back(c);
    }
    return kept;
}

std::vector<LevelChangeSuggestion> detect_level_change_suggestions(const LoudnessSeries& short_term) {
    const auto normal = normalised(short_term);
    if (!normal || normal->empty()) return {};
    const LoudnessSeries& series = *normal;

    std::vector<LevelChangeSuggestion> candidates;
    WindowCursor before, after;
    // These bounds never decrease, because t ascends, so each point enters and leaves a window at
    // most once during the pass.
    std::size_t b_lo = 0, a_lo = 0, a_hi = 0;
    for (std::size_t i = 0; i < series.size(); ++i) {
        const double t = series[i].first;
        // Before: [t - 12, t), the point itself excluded. After: [t + 3, t + 15).
        b_lo = advance_to(series, b_lo, t - EVIDENCE_WINDOW_SECONDS);
        a_lo = advance_to(series, std::max(a_lo, i), t + AFTER_START_SECONDS);
        // Starting no earlier than a_lo keeps the end of the window from falling behind its start,
        // as move_to requires, even across a gap in the times.
        a_hi = advance_to(series, std::max(a_hi, a_lo), t + AFTER_END_SECONDS);
        before.move_to(series, b_lo, i);
        after.move_to(series, a_lo, a_hi);

        // Must come before the range and median calls, which read from the halves and need at
        // least one value.
        if (before.window.size() < MIN_WINDOW_VALUES || after.window.size() < MIN_WINDOW_VALUES) continue;
        const double range_before = before.window.range();
        const double range_after = after.window.range();
        if (range_before > MAX_WINDOW_RANGE_DB || range_after > MAX_WINDOW_RANGE_DB) continue;

        const double level_before = before.window.median();
        const double level_after = after.window.median();
        // Medians of -20 and -16.5 LUFS give +3.5 dB and an adjustment of -1.75 dB; the evidence
        // is strong if both windows also stay within 0.5 dB.
        const double change = level_after - level_before;
        if (std::fabs(change) < MIN_CHANGE_DB) continue;

        LevelChangeSuggestion s;
        s.time_seconds = t;
        s.evidence_strength = (std::fabs(change) >= STRONG_CHANGE_DB && range_before <= STRONG_MAX_RANGE_DB &&
                               range_after <= STRONG_MAX_RANGE_DB)
                                  ? "strong"
                                  : "mixed";
        s.evidence = {EVIDENCE_WINDOW_SECONDS, level_before, level_after, change};
        s.recommended_adjustment_db = std::min(MAX_ADJUSTMENT_DB, std::max(-MAX_ADJUSTMENT_DB, -0.5 * change));
        candidates.push_back(std::move(s));
    }

    // Several neighbouring points around one step can pass the tests above, and this leaves the
    // strongest to stand for them.
    auto kept = retain_strongest_by_spacing(candidates);

    const double span_hours = series.size() >= 2 ? (series.back().first - series.front().first) / 3600.0 : 0.0;
    // Rounded up, so that a short series can still give a suggestion: 60 s allows 0.4, which
    // becomes 1.
    const double cap = std::ceil(static_cast<double>(MAX_SUGGESTIONS_PER_HOUR) * span_hours);
    if (!(cap > 0.0)) return {};
    // Has to happen while the list is still strongest first, so that the cut drops the weakest;
    // sorting by time comes after it.
    if (static_cast<double>(kept.size()) > cap) kept.resize(static_cast<std::size_t>(cap));
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.time_seconds < b.time_seconds; });
    return kept;
}

}  // namespace velmora::loudness
