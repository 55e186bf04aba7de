/*
 * Turns the JSON of an analysis or of a mastering run into text for a terminal. Small lookup
 * helpers read each member and supply a fallback when it is missing or of the wrong type, so a
 * partial report still prints. The block functions each return a finished piece of text, possibly
 * empty, and the two report functions join these pieces in a fixed order. Nothing here changes the
 * JSON or keeps state between calls.
 */
#include "velmora/cli/report_text.hpp"

#include "velmora/core/json_args.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/dsp/levels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace velmora::cli {

namespace {

// Stands in for a missing or null level, because silence measures as minus infinity in dB.
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// `text` padded with blanks to `width` characters (code points, not bytes).
std::string pad_right(const std::string& text, std::size_t width) {
    // In UTF-8 the second and later bytes of a character have the form 10xxxxxx. Counting only the
    // other bytes gives one per character, so a non-ASCII label still lines up with its
    // neighbours.
    std::size_t chars = 0;
    for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return chars >= width ? text : text + std::string(width - chars, ' ');
}

// Counts bytes, so the width is right only for ASCII text such as the formatted numbers passed to
// it.
std::string pad_left(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Returns null for a non-object as well as for a missing key, so lookups can be chained on a value
// of unknown type. The pointer refers into `obj` and must not outlive it.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A number member; `fallback` when missing, null or not a number (a non-finite measure
// travels as null).
double number(const Json& obj, const char* key, double fallback) {
    const Json* v = member(obj, key);
    return v != nullptr && v->is_number() ? v->get<double>() : fallback;
}

// A member in its plain form; `fallback` stands in when it is missing.
std::string plain(const Json& obj, const char* key, const Json& fallback = nullptr) {
    // Only a missing member takes the fallback. One that is present but null is formatted as null.
    const Json* v = member(obj, key);
    return numfmt::plain(v != nullptr ? *v : fallback);
}

std::string text(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Whole non-negative count from a measured value, held to a range that fits.
long long whole(double x, double most) {
    // The checks and the cap come before the cast, because converting a NaN or a double too large
    // for the integer type is undefined behaviour. The fraction is dropped: 4.6 gives 4.
    if (!std::isfinite(x) || x <= 0.0) return 0;
    return static_cast<long long>(std::min(x, most));
}

struct Band {
    const char* key;
    const char* label;
};
// The order here is the order of the printed rows, and each key must match a member name in the
// report's balance objects.
constexpr Band kBands[] = {{"sub", "Sub  (20-60Hz)"},
                           {"bass", "Bass (60-200Hz)"},
                           {"mid", "Mid  (200-2kHz)"},
                           {"hi_mid", "Hi-Mid (2-6kHz)"},
                           {"high", "High (6-20kHz)"}};

// Prefers the per-octave dB values and falls back to the plain shares when those are missing, null
// or empty. With neither, it returns an empty string and the section disappears from the report.
std::string balance_block(const Json& report) {
    std::string out;
    const Json* db = member(report, "spectral_balance_db");
    if (db != nullptr && !db->empty() && !db->is_null()) {
        out += "\n  Spectral balance (dB per octave vs flat, 0 = balanced):\n";
        for (const Band& b : kBands) {
            // A band that is missing or null is drawn as 0 dB, so all five rows are printed either
            // way.
            const double v = number(*db, b.key, 0.0);
            out += "    " + pad_right(b.label, 20) + " " + balance_bar(v) + " " +
                   pad_left(numfmt::signed_fixed(v, 1), 6) + "\n";
        }
        return out;
    }
    const Json* shares = member(report, "spectral_balance");
    if (shares != nullptr && !shares->empty() && !shares->is_null()) {
        out += "\n  Spectral balance:\n";
        for (const Band& b : kBands) {
            const double share = number(*shares, b.key, 0.0);
            // One cell stands for 5%, so the ten-cell track ends at 50%. A share of 0.23 gives
            // 4.6, cut to 4 solid and 6 light cells, with "23%" beside them. A share above one
            // half makes the bar longer than ten cells, and the cap of 1000 keeps a wild value
            // from producing an endless line.
            const long long cells = whole(share * 100.0 / 5.0, 1000.0);
            std::string bar;
            for (long long i = 0; i < cells; ++i) bar += "█";
            for (long long i = cells; i < 10; ++i) bar += "░";
            out += "    " + pad_right(b.label, 20) + " " + bar + "  " + numfmt::fixed(share * 100.0, 0) + "%\n";
        }
    }
    return out;
}

// A missing or malformed list reads the same as an empty one: both print the line that reports no
// problems.
std::string problems_block(const Json& report) {
    const Json* problems = member(report, "problems");
    if (problems == nullptr || !problems->is_array() || problems->empty()) return "\n  ✓ No problems detected\n";
    std::string out = "\n  Problems detected:\n";
    for (const Json& p : *problems) {
        // Any severity other than "warning", a missing one included, gets the information sign.
        const char* sign = text(p, "severity") == "warning" ? "⚠" : "ℹ";
        out += std::string("    ") + sign + " " + pad_right(text(p, "type"), 25) + " " + text(p, "detail") + "\n";
    }
    return out;
}

std::string genre_block(const Json& report) {
    const Json* genre = member(report, "genre_detection");
    // Without a bucket name there is nothing to announce. This also covers a value that is not an
    // object, since the lookup then yields an empty string.
    if (genre == nullptr || text(*genre, "bucket").empty()) return {};
    const Json* final_mix = member(report, "final_mix_signal");
    const Json empty = Json::object();
    const Json& fm = final_mix != nullptr ? *final_mix : empty;
    const Json* is_final = member(fm, "is_final_mix");
    // The type is tested before the value is read, because get<bool>() throws on anything but a
    // boolean.
    const bool yes = is_final != nullptr && is_final->is_boolean() && is_final->get<bool>();
    return "\n  Detected: " + text(*genre, "bucket") + " (margin " +
           numfmt::signed_fixed(number(*genre, "score_margin", 0.0), 2) + "), final_mix: " + (yes ? "yes" : "no") +
           " (" + text(fm, "reason") + ")\n";
}

}  // namespace

std::string balance_bar(double value_db) {
    constexpr long long kZeroCell = 14;
    // NaN is replaced first because clamp would hand it straight through, and it could not then be
    // converted to a cell number.
    const double held = std::isnan(value_db) ? 0.0 : std::clamp(value_db, -30.0, 12.0);
    // The 42 dB span over 20 steps makes one cell 2.1 dB wide. For example, -9 dB gives 21 / 42 x
    // 20 = 10 and fills cells 10 to 14; +6 dB gives 17.14, so cells 14 to 17; 0 dB gives 14.29 and
    // lands on the zero cell.
    const auto cell = static_cast<long long>(numfmt::round_to((held + 30.0) / 42.0 * 20.0, 0));
    const long long lo = std::min(cell, kZeroCell);
    const long long hi = std::max(cell, kZeroCell);
    std::string bar;
    for (long long i = 0; i <= 20; ++i) {
        if (i == kZeroCell && cell == kZeroCell)
            bar += "┼";
        else if (i >= lo && i <= hi)
            bar += "█";
        else
            bar += "·";
    }
    return bar;
}

// Collects the active stages as texts first and numbers them at the end, so skipped stages leave
// no gaps. The order of the blocks below is the order the reader sees.
std::string chain_text(const Json& proposed) {
    if (!proposed.is_object() || proposed.empty()) return {};
    std::vector<std::string> stages;
    auto on = [&proposed](const char* key) {
        const Json* v = member(proposed, key);
        return v != nullptr && truthy(*v);
    };

    if (on("dc_offset_removal")) stages.push_back("DC offset removal");
    if (on("highpass_freq")) stages.push_back("High-pass " + plain(proposed, "highpass_freq") + "Hz (24dB/oct)");
    if (on("click_repair")) stages.push_back("Click repair");
    // Tested for null instead of truthiness, so a floor of 0 would still be listed.
    if (const Json* floor = member(proposed, "noise_gate_floor"); floor != nullptr && !floor->is_null())
        stages.push_back("Spectral noise gate (" + numfmt::plain(*floor) + "dB floor)");
    if (on("transient_shape")) {
        // Indexing a const object with an absent key is not allowed, so this and the similar
        // lookups below rely on the on() check around them.
        const Json& t = proposed["transient_shape"];
        stages.push_back("Kick transient shape: +" + plain(t, "boost_db", 4.0) + "dB <" + plain(t, "cut_hz", 150.0) +
                         "Hz");
    }
    // Every band becomes its own numbered stage, so three bands take three lines.
    if (const Json* eq = member(proposed, "eq"); eq != nullptr && eq->is_array())
        for (const Json& band : *eq)
            stages.push_back("Parametric cut: " + plain(band, "gain_db") + "dB @ " + plain(band, "freq") +
                             "Hz (Q=" + plain(band, "q", 1.4) + ")");
    if (on("sub_shelf")) {
        const Json& s = proposed["sub_shelf"];
        stages.push_back("Sub shelf: +" + plain(s, "gain_db") + "dB @ " + plain(s, "freq") + "Hz");
    }
    if (on("mid_body_bell")) {
        const Json& b = proposed["mid_body_bell"];
        stages.push_back("Mid body bell: +" + plain(b, "gain_db") + "dB @ " + plain(b, "freq") +
                         "Hz (Q=" + plain(b, "q", 0.7) + ")");
    }
    if (on("high_shelf")) {
        const Json& s = proposed["high_shelf"];
        stages.push_back("Air shelf: +" + plain(s, "gain_db") + "dB @ " + plain(s, "freq") + "Hz");
    }
    if (on("presence_bell")) {
        const Json& b = proposed["presence_bell"];
        stages.push_back("Presence bell: +" + plain(b, "gain_db") + "dB @ " + plain(b, "freq") +
                         "Hz (Q=" + plain(b, "q", 1.0) + ")");
    }
    if (on("hat_deesser")) {
        const Json& d = proposed["hat_deesser"];
        stages.push_back("Hat de-esser: " + plain(d, "freq", 9500) + "Hz, max " + plain(d, "max_reduction_db", 1.5) +
                         "dB");
    }
    if (on("hat_shelf_cut")) {
        const Json& s = proposed["hat_shelf_cut"];
        stages.push_back("Hat shelf trim: " + plain(s, "gain_db") + "dB @ " + plain(s, "freq") + "Hz");
    }
    if (const double drive = number(proposed, "saturation_drive", 0.0); std::isfinite(drive) && drive > 0.0)
        // Truncated percent, printed from the whole double: no integer conversion to overflow.
        stages.push_back("Soft saturation (drive: " + numfmt::fixed(std::trunc(drive * 100.0), 0) + "%)");
    if (on("parallel_mid_blend")) stages.push_back("Parallel mid-range blend");
    // The limiter and the gain are added without a condition, with defaults for missing values. An
    // object holding only an empty "eq" therefore still prints two stages.
    stages.push_back("Peak limiter (ceiling " + plain(proposed, "ceiling", -0.5) + " dBTP)");
    stages.push_back("Gain to " + plain(proposed, "target_lufs", -8.0) + " LUFS");

    std::string out = "\n  Proposed chain:\n";
    for (std::size_t i = 0; i < stages.size(); ++i) out += "    " + std::to_string(i + 1) + ". " + stages[i] + "\n";
    return out;
}

std::string report_text(const Json& report) {
    std::string out = "\n--- " + text(report, "file") + " ---\n";
    out += "  Source mode:    " + text(report, "mode") + "\n";
    // Whole seconds, rounded down: 247.9 becomes 247 and prints as "4:07". The cap keeps the value
    // far inside the range of the integer type.
    const long long secs = whole(number(report, "duration_seconds", 0.0), 1e15);
    const long long rem = secs % 60;
    out += "  Duration:       " + std::to_string(secs / 60) + ":" + (rem < 10 ? "0" : "") + std::to_string(rem) + "\n";
    out += "  Sample rate:    " + plain(report, "sample_rate") + " Hz\n";
    const Json* tp_db = member(report, "true_peak_db");
    // The linear peak is converted only when the dB member is absent. A dB member that is present
    // but null means no finite level and prints as minus infinity, whatever the linear value says.
    const double true_peak_db =
        tp_db != nullptr ? number(report, "true_peak_db", kMinusInf) : linear_to_db(number(report, "true_peak", 0.0));
    out += "  LUFS:           " + numfmt::fixed(number(report, "lufs", kMinusInf), 1) +
           "  |  True peak: " + numfmt::fixed(true_peak_db, 1) + " dBTP\n";
    out += "  Crest factor:   " + numfmt::fixed(number(report, "crest_factor", 0.0), 1) + " dB\n";
    out += balance_block(report);
    out += problems_block(report);
    if (const Json* proposed = member(report, "proposed")) out += chain_text(*proposed);
    out += genre_block(report);
    return out;
}

std::string master_result_text(const Json& result) {
    std::string out = "\n--- " + text(result, "file") + " ---\n";
    auto levels = [&result](const char* label, const char* lufs_key, const char* peak_key) {
        const double lufs = number(result, lufs_key, 0.0);
        // Zero doubles as the mark for no measurement, because a missing or null loudness falls
        // back to it. The peak is then left out as well.
        if (lufs == 0.0) return std::string("  ") + label + "(unmeasurable)\n";
        return std::string("  ") + label + numfmt::fixed(lufs, 1) + " LUFS | " +
               numfmt::fixed(linear_to_db(number(result, peak_key, 0.0)), 1) + " dBTP\n";
    };
    out += levels("Original:  ", "original_lufs", "original_peak");
    out += levels("Mastered:  ", "mastered_lufs", "mastered_peak");
    out += "\n  Processing applied:\n";
    if (const Json* log = member(result, "processing_log"); log != nullptr && log->is_array()) {
        for (const Json& entry : *log) {
            const Json* applied = member(entry, "applied");
            const bool yes = applied != nullptr && applied->is_boolean() && applied->get<bool>();
            out += std::string("    ") + (yes ? "✓" : "✗") + " " + text(entry, "step");
            const Json* reduction = member(entry, "max_reduction_db");
            const Json* reason = member(entry, "reason");
            // A step that carries a reduction figure shows that and not its reason; the reason
            // appears only when there is no such figure.
            if (reduction != nullptr)
                out += " (" + numfmt::plain(*reduction) + "dB max reduction)";
            else if (reason != nullptr && !reason->is_null())
                out += " (" + numfmt::plain(*reason) + ")";
            out += "\n";
        }
    }
    return out;
}

}  // namespace velmora::cli
