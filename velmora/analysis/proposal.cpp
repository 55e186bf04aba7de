/*
 * Builds a mastering chain, a JSON object of stage settings, from the measurements and problems of
 * a track. Stages are first proposed from spectrum, loudness and dynamics. Genre gates, the
 * final-mix overlay and the clipped-source rule then restrain them, in that order, and leave short
 * texts about what they did. The ceiling is set after these steps, because it follows from a
 * target loudness they may lower. A style can be applied to a chain later and sets the ceiling
 * again. An explicitly requested target is left alone throughout.
 */
#include "velmora/analysis/proposal.hpp"

#include "velmora/core/numfmt.hpp"
#include "velmora/processors/defaults.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace velmora::analyzer {

namespace {

using numfmt::round_to;

const std::string ARROW = "\u2190";

// A NaN comes out as NaN, because both comparisons with it are false; saturation_drive therefore
// tests for it before clamping.
double clamp(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

// A chain value read as a number; `absent` when missing or not a number.
double number_or(const Json& object, const char* key, double absent) {
    auto it = object.find(key);
    return (it != object.end() && it->is_number()) ? it->get<double>() : absent;
}

// The larger / smaller of two JSON numbers, the first one on a tie, each keeping its own
// integer or float type (a target of -14 stays -14, a raised one becomes -11.0).
Json larger(const Json& a, const Json& b) { return b.get<double>() > a.get<double>() ? b : a; }
Json smaller(const Json& a, const Json& b) { return b.get<double>() < a.get<double>() ? b : a; }

// A chain's target as a JSON number, `absent` when missing or not a number.
Json target_or(const Json& chain, double absent) {
    auto it = chain.find("target_lufs");
    return (it != chain.end() && it->is_number()) ? *it : Json(absent);
}

// Guards reads and writes of nested keys, since a stage can also be false or null in place of an
// object.
bool is_object_at(const Json& chain, const char* key) {
    auto it = chain.find(key);
    return it != chain.end() && it->is_object();
}

// One bucket's gates; a null number means the gate has no such entry.
struct BucketGates {
    // The numbers are held as Json so that a limit copied into the chain keeps the integer or
    // float type it has in the table.
    Json saturation_drive_max;
    Json density_push_wet_max;
    Json target_lufs_floor;  // integer LUFS
    Json stereo_width_max;
    Json compression_ratio_max;
    bool disable_compression = false;
    bool disable_presence_bell = false;
    bool disable_mid_body_bell = false;
    bool disable_high_shelf = false;
};

const std::map<std::string, BucketGates>& bucket_gates() {
    // The initialisers are positional: drive, density, target, width and ratio limits, then the
    // flags for compression, presence bell, mid body bell and high shelf. Reordering the fields of
    // BucketGates would shift these values without a compile error in many cases.
    static const std::map<std::string, BucketGates> gates = {
        {"loud_club", {0.25, 0.2, -7, 1.1, nullptr, false, false, false, false}},
        {"dynamic_club", {0.15, 0.12, -10, 1.1, nullptr, false, false, false, false}},
        {"minimal_dynamic", {0.06, 0.06, -12, 1.0, 1.5, false, true, true, true}},
        {"home_listening_complex", {0.1, 0.08, -14, 1.0, 1.5, false, false, false, false}},
        {"ambient_dynamic", {0.04, 0.0, -16, 1.0, nullptr, true, true, true, true}},
    };
    return gates;
}

Json saturation_drive(double ref, double lufs, double crest) {
    const double gap = std::max(0.0, (ref - lufs) / 10.0);  // not capped: -inf loudness gives inf
    const double crest_factor = std::min(crest / 20.0, 1.0);
    // A track 6 dB below the reference with a crest of 12 gives 0.05 + 0.15 * 0.6 * 0.6 = 0.104. A
    // track at or above the reference has no gap and gets 0.05.
    const double drive = round_to(0.05 + 0.15 * gap * crest_factor, 3);
    if (std::isnan(drive)) return 0.02;  // inf * 0: silence with no crest
    return clamp(drive, 0.02, 0.3);
}

Json corrective_eq(const ProposalInputs& in, bool harsh) {
    Json eq = Json::array();
    if (harsh) {
        if (!in.harshness_peaks.empty()) {
            const std::size_t notches = std::min<std::size_t>(2, in.harshness_peaks.size());
            for (std::size_t i = 0; i < notches; ++i) {
                const auto& p = in.harshness_peaks[i];
                // The cut is half the prominence and at most 4 dB: a peak of 6 dB gets -3, one of
                // 10 dB gets -4.
                eq.push_back(Json{{"freq", round_to(p.freq, 1)},
                                  {"gain_db", round_to(-std::min(p.prominence_db / 2.0, 4.0), 1)},
                                  {"q", 8.0}});
            }
        } else {
            // Harshness without a listed peak has no single frequency to notch, so one much wider
            // bell is used.
            eq.push_back(Json{{"freq", 3500}, {"gain_db", -2.0}, {"q", 1.4}});
        }
    }
    // Independent of harshness, so this cut can join the notches or stand alone.
    if (in.spectral.mid > 0.4) eq.push_back(Json{{"freq", 800}, {"gain_db", -1.5}, {"q", 0.8}});
    return eq;
}

std::string saturation_type(const SpectralShares& s, double crest) {
    // The first match wins, so the order matters: a crest of 7 gives "transistor" even when the
    // mid or bass shares would fit a later type.
    if (crest < 8.0 || s.hi_mid > 0.2) return "transistor";
    if (crest >= 8.0 && crest <= 14.0 && s.mid > 0.3) return "tube";
    if (s.bass > 0.22 && s.low() > 0.4) return "console";
    return "tape";
}

double stereo_width(double correlation, bool mono_problem) {
    // Correlations from 0.3 to 0.8 keep the width at 1.0. A correlation of 0.1 gives 0.65,
    // negative ones stop at 0.6, and 1.0 widens to 1.1.
    double width = 1.0;
    if (correlation < 0.3)
        width = round_to(std::max(0.6, 0.6 + correlation * 0.5), 2);
    else if (correlation > 0.8)
        width = round_to(1.0 + (correlation - 0.8) * 0.5, 2);
    // Applied last, so that a mono problem also holds back a width that the correlation alone
    // would leave at 1.0 or more.
    if (mono_problem) width = std::min(width, 0.85);
    return width;
}

}  // namespace

Json propose_compression(double lra, double lufs, double crest) {
    // The ratio rises in straight pieces that meet at their ends: 1.2 up to an LRA of 4, 1.5 at 8,
    // 2.2 at 12 and 3.0 from 16 on. An LRA of 10 gives 1.85.
    double ratio;
    if (lra < 4.0)
        ratio = 1.2;
    else if (lra < 8.0)
        ratio = 1.2 + (lra - 4.0) / 4.0 * 0.3;
    else if (lra < 12.0)
        ratio = 1.5 + (lra - 8.0) / 4.0 * 0.7;
    else
        ratio = 2.2 + std::min((lra - 12.0) / 4.0, 1.0) * 0.8;

    // Sits 6 dB above the measured loudness within fixed limits: -20 gives -14, and very quiet or
    // silent input stops at -24.
    const double threshold = clamp(lufs + 6.0, -24.0, -8.0);

    // A higher crest gets faster times. A crest of 11 gives an attack of 2 ms and a release of 175
    // ms; from 20 on they stay at 0.5 ms and 60 ms.
    double attack, release;
    if (crest < 8.0) {
        attack = 10.0;
        release = 250.0;
    } else if (crest < 14.0) {
        attack = 3.0 - (crest - 8.0) / 6.0 * 2.0;
        release = 250.0 - (crest - 8.0) / 6.0 * 150.0;
    } else {
        attack = 1.0 - std::min((crest - 14.0) / 6.0, 1.0) * 0.5;
        release = 100.0 - std::min((crest - 14.0) / 6.0, 1.0) * 40.0;
    }
    return Json{{"threshold_db", round_to(threshold, 1)},
                {"ratio", round_to(ratio, 2)},
                {"attack_ms", round_to(attack, 2)},
                {"release_ms", round_to(release, 1)},
                {"knee_db", 6.0},
                {"pd_factor", 1.5},
                {"makeup_db", nullptr}};
}

Json propose_density_push(double lufs, double crest, double ref) {
    // Already louder than the reference counts as no gap, not as a negative one.
    const double gap = std::max(0.0, ref - lufs);
    // The density falls as the gap grows: no gap gives 0.35, a gap of 2 gives 0.3, one of 6 gives
    // 0.2, and beyond 8 it stays at 0.15.
    double density;
    if (gap > 8.0)
        density = 0.15;
    else if (gap > 4.0)
        density = round_to(0.15 + (8.0 - gap) / 4.0 * 0.1, 2);
    else
        density = round_to(0.25 + (4.0 - gap) / 4.0 * 0.1, 2);
    density = std::min(density, 0.35);

    // The drive grows with the crest: 0.5 dB for a crest of 6 or less, 0.9 at 12, 1.5 at 17 and
    // 2.0 from 20 on.
    double drive;
    if (crest > 14.0)
        drive = round_to(1.0 + std::min((crest - 14.0) / 6.0, 1.0) * 1.0, 1);
    else if (crest > 10.0)
        drive = round_to(0.8 + (crest - 10.0) / 4.0 * 0.2, 1);
    else
        drive = round_to(std::max(0.5, 0.8 - (10.0 - crest) / 4.0 * 0.3), 1);
    drive = std::min(drive, 2.0);

    // Density and drive are filled in even when the stage is off, because the aggressive style
    // switches it on later and starts from this density. The ceiling here is provisional:
    // propose_chain replaces it through sync_ceiling.
    return Json{{"enabled", gap > 6.0}, {"density", density}, {"drive_db", drive}, {"ceiling_db", -0.3}};
}

// A target of exactly -13 takes the lower ceiling, so a chain brought to -13.0 by the final-mix
// overlay gets -1.0.
double ceiling_for_target(double target_lufs) { return target_lufs <= -13.0 ? -1.0 : -0.5; }

// Has to run after each change of the target, or the ceiling would belong to the old one. The
// density push carries its own ceiling, which is kept equal to that of the chain.
Json sync_ceiling(const Json& chain) {
    Json out = chain;
    const double ceiling = ceiling_for_target(number_or(chain, "target_lufs", DEFAULT_TARGET_LUFS));
    out["ceiling"] = ceiling;
    if (is_object_at(out, "density_push")) out["density_push"]["ceiling_db"] = ceiling;
    return out;
}

std::pair<Json, std::vector<std::string>> apply_bucket_gates(const Json& chain, const std::string& bucket,
                                                             bool explicit_target) {
    Json out = chain;
    std::vector<std::string> texts;
    auto found = bucket_gates().find(bucket);
    // A bucket without an entry changes nothing and gives no texts.
    if (found == bucket_gates().end()) return {out, texts};
    const BucketGates& g = found->second;
    auto text = [&](const std::string& what, const Json& v) { texts.push_back(what + ARROW + numfmt::plain(v)); };

    // Limits act only on a value above them, so a chain that is already lower keeps its own
    // setting. A missing drive reads as 0.0 and is not filled in.
    if (g.saturation_drive_max.is_number() &&
        number_or(out, "saturation_drive", 0.0) > g.saturation_drive_max.get<double>()) {
        out["saturation_drive"] = g.saturation_drive_max;
        text("saturation_drive", g.saturation_drive_max);
    }
    if (g.density_push_wet_max.is_number() && is_object_at(out, "density_push") &&
        number_or(out["density_push"], "density", 0.0) > g.density_push_wet_max.get<double>()) {
        out["density_push"]["density"] = g.density_push_wet_max;
        text("density_push.density", g.density_push_wet_max);
    }
    // A density limit of zero means the stage is off, so it is disabled as well as set to zero.
    if (g.density_push_wet_max.is_number() && g.density_push_wet_max.get<double>() == 0.0 &&
        is_object_at(out, "density_push")) {
        out["density_push"]["enabled"] = false;
        texts.push_back("density_push=disabled");
    }
    // Despite its name the floor acts as an upper limit: a target of -9 in
    // "home_listening_complex" becomes -14, while -16 stays. A missing target reads as 0.0, above
    // each value in the table, and so is filled in.
    if (!explicit_target && g.target_lufs_floor.is_number() &&
        number_or(out, "target_lufs", 0.0) > g.target_lufs_floor.get<double>()) {
        out["target_lufs"] = g.target_lufs_floor;
        text("target_lufs", g.target_lufs_floor);
    }
    if (g.stereo_width_max.is_number() && number_or(out, "stereo_width", 1.0) > g.stereo_width_max.get<double>()) {
        out["stereo_width"] = g.stereo_width_max;
        text("stereo_width", g.stereo_width_max);
    }
    if (g.compression_ratio_max.is_number() && is_object_at(out, "compression") &&
        number_or(out["compression"], "ratio", 1.0) > g.compression_ratio_max.get<double>()) {
        out["compression"]["ratio"] = g.compression_ratio_max;
        text("compression.ratio", g.compression_ratio_max);
    }
    // Unlike the limits above, the disable flags write their value and their text whatever the
    // chain held before.
    if (g.disable_compression) {
        out["compression"] = false;
        texts.push_back("compression=disabled");
    }
    if (g.disable_presence_bell) {
        out["presence_bell"] = nullptr;
        texts.push_back("presence_bell=disabled");
    }
    if (g.disable_mid_body_bell) {
        out["mid_body_bell"] = nullptr;
        texts.push_back("mid_body_bell=disabled");
    }
    if (g.disable_high_shelf) {
        out["high_shelf"] = nullptr;
        texts.push_back("high_shelf=disabled");
    }
    return {out, texts};
}

std::pair<Json, std::vector<std::string>> apply_final_mix_overlay(const Json& chain,
                                                                  const final_mix::FinalMixSignal& signal,
                                                                  bool explicit_target) {
    Json out = chain;
    std::vector<std::string> texts;
    if (!signal.is_final_mix) return {out, texts};

    // A cap, not a fixed setting: a drive of 0.06 left by a genre gate stays as it is.
    if (number_or(out, "saturation_drive", 0.0) > 0.08) {
        out["saturation_drive"] = 0.08;
        texts.push_back("saturation_drive" + ARROW + "0.08 (final-mix)");
    }
    auto comp = out.find("compression");
    // Skipped when compression is already off, so that a stage disabled by a genre gate is not
    // reported twice.
    if (comp != out.end() && !comp->is_null() && *comp != Json(false)) {
        out["compression"] = false;
        texts.push_back("compression=disabled (final-mix)");
    }
    if (is_object_at(out, "density_push")) {
        auto en = out["density_push"].find("enabled");
        if (en != out["density_push"].end() && *en == Json(true)) {
            out["density_push"]["enabled"] = false;
            texts.push_back("density_push=disabled (final-mix)");
        }
    }
    // A target of -7 becomes -13.0 and one of -14 stays; a missing target reads as 0.0 and is set
    // too.
    if (!explicit_target && number_or(out, "target_lufs", 0.0) > -13.0) {
        out["target_lufs"] = -13.0;
        texts.push_back("target_lufs" + ARROW + "-13.0 (final-mix)");
    }
    return {out, texts};
}

Json propose_chain(const ProposalInputs& in) {
    const SpectralShares& s = in.spectral;
    const bool vinyl = in.mode == "vinyl";
    // Saturation and density push measure their gap against this. Without a requested target the
    // chain's own target uses a different constant, DEFAULT_TARGET_LUFS; with one, both are the
    // same number.
    const double ref = in.target_lufs.value_or(DEFAULT_REFERENCE_LUFS);
    const bool harsh = has_problem(in.problems, "harshness");

    // Kick transient shaping for a bass-heavy, dynamic track without much sub.
    Json transient = nullptr;
    if (s.bass > 0.2 && s.sub < 0.15 && in.crest > 10.0) {
        // The boost runs from 2 dB at a crest of 10 to 4 dB from 18 on, so a crest of 14 gives 3
        // dB.
        transient = Json{{"cut_hz", 150.0},
                         {"boost_db", round_to(2.0 + 2.0 * std::min((in.crest - 10.0) / 8.0, 1.0), 1)},
                         {"fast_ms", 3.0},
                         {"slow_ms", 80.0}};
    }
    // Sub shelf when the bass has no foundation below it.
    Json sub_shelf = nullptr;
    // No sub at all gives a boost of 2.5 dB, falling towards 1.0 dB as the share nears 0.08.
    if (s.sub < 0.08 && s.bass > 0.2)
        sub_shelf = Json{{"freq", 70.0}, {"gain_db", std::min(round_to(1.0 + 1.5 * (0.08 - s.sub) / 0.08, 1), 2.5)}};
    // Mid body (vinyl only).
    const double mtl = mid_to_low(s);
    // The boost grows as the mids fall behind the lows: a mid/low ratio of 0.1 gives 1 + 1.5 *
    // 0.15 / 0.25 = 1.9 dB.
    Json mid_body = nullptr;
    if (vinyl && s.mid < 0.18 && mtl < 0.25 && s.low() > 0.4)
        mid_body =
            Json{{"freq", 800.0}, {"gain_db", std::min(round_to(1.0 + 1.5 * (0.25 - mtl) / 0.25, 1), 2.5)}, {"q", 0.7}};
    // Air shelf for a dull top.
    Json high_shelf = nullptr;
    double high_shelf_gain = 0.0;
    if (s.upper() <= 0.1) {
        // Negative for shares between 0.06 and 0.1, where the lower bound then gives 0.5 dB. A
        // share of 0.03 gives 1.0 dB, and none at all gives 1.5 dB.
        const double severity = (0.06 - s.upper()) / 0.06;
        high_shelf_gain = std::min(std::max(round_to(0.5 + 1.0 * severity, 1), 0.5), 1.5);
        high_shelf = Json{{"freq", 9500.0}, {"gain_db", high_shelf_gain}};
    }
    // Presence (vinyl only).
    Json presence = nullptr;
    if (vinyl && s.hi_mid < 0.16)
        presence = Json{{"freq", 4000.0},
                        {"gain_db", std::min(round_to(0.8 + 0.7 * (0.16 - s.hi_mid) / 0.16, 1), 1.5)},
                        {"q", 1.0}};
    // De-esser at the strongest resonance, and a hat shelf cut for a bright top.
    Json deesser = nullptr;
    Json hat_shelf = nullptr;
    if (harsh) {
        // Without peaks the de-esser uses the same 3500 Hz as the broad cut in corrective_eq. A
        // little more reduction is allowed when the high shelf adds 1.2 dB or more; this is
        // decided here, before a genre gate can remove that shelf.
        deesser = Json{{"freq", in.harshness_peaks.empty() ? 3500.0 : in.harshness_peaks.front().freq},
                       {"q", 3.0},
                       {"threshold_db", round_to(std::min(std::max(in.lufs + 4.5, -30.0), -6.0), 1)},
                       {"max_reduction_db", (!high_shelf.is_null() && high_shelf_gain >= 1.2) ? 1.5 : 1.2},
                       {"attack_ms", 2.0},
                       {"release_ms", 70.0}};
        if (s.hi_mid > 0.16 || s.high > 0.09) hat_shelf = Json{{"freq", 9500.0}, {"gain_db", -0.5}};
    }

    // Colour stages over their default tables.
    const double air = round_to(clamp(1.8 + (0.04 - s.high) * 30.0, 0.0, 3.0), 1);
    const double body = round_to(clamp(1.0 + (0.18 - s.bass) * 5.0, 0.0, 2.0), 1);
    // The Haas widener and the Finish width work on a stereo pair and refuse more channels,
    // so a file of three or more channels gets a chain that masters: both switched off.
    const bool pair = in.channels <= 2;
    // Widening is for a digital stereo file whose channels are nearly alike. A mono file counts as
    // a pair for the Finish width but still has the Haas stage bypassed.
    const bool haas_on = in.channels == 2 && !vinyl && in.stereo_correlation > 0.9;
    const bool pultec_on = s.low() < 0.25;

    Json chain = Json::object();
    chain["dc_offset_removal"] = has_problem(in.problems, "dc_offset");
    chain["highpass_freq"] = vinyl ? Json(28) : Json(nullptr);
    chain["click_repair"] = vinyl;
    chain["noise_gate_floor"] = has_problem(in.problems, "surface_noise") ? Json(-48) : Json(nullptr);
    chain["eq"] = corrective_eq(in, harsh);
    chain["transient_shape"] = transient;
    chain["sub_shelf"] = sub_shelf;
    chain["mid_body_bell"] = mid_body;
    chain["high_shelf"] = high_shelf;
    chain["presence_bell"] = presence;
    chain["hat_deesser"] = deesser;
    chain["hat_shelf_cut"] = hat_shelf;
    chain["saturation_drive"] = saturation_drive(ref, in.lufs, in.crest);
    chain["saturation_type"] = saturation_type(s, in.crest);
    chain["parallel_mid_blend"] = has_problem(in.problems, "thin_mids");
    chain["compression"] = propose_compression(in.lra, in.lufs, in.crest);
    chain["lra"] = in.lra;
    chain["target_lufs"] = in.target_lufs.value_or(DEFAULT_TARGET_LUFS);
    chain["mono_bass_hz"] = 120;
    chain["stereo_width"] = stereo_width(in.stereo_correlation, has_problem(in.problems, "mono_compatibility"));
    chain["density_push"] = propose_density_push(in.lufs, in.crest, ref);
    chain["finish"] = processors::overlay(processors::finish_factory_defaults(),
                                          Json{{"body_db", body}, {"air_db", air}, {"width_bypass", !pair}});
    chain["haas"] = processors::overlay(processors::haas_defaults(), Json{{"bypass", !haas_on}});
    chain["pultec"] =
        processors::overlay(processors::pultec_defaults(),
                            Json{{"enabled", pultec_on}, {"bypass", false}, {"boost_db", pultec_on ? 3.0 : 0.0}});

    // Read from the inputs, because the chain always holds a target by now and no longer shows
    // whether it was requested.
    const bool explicit_target = in.target_lufs.has_value();
    Json applied_bucket = nullptr;
    std::vector<std::string> applied;
    if (in.genre_detection && in.genre_detection->bucket != "unknown") {
        auto [gated, texts] = apply_bucket_gates(chain, in.genre_detection->bucket, explicit_target);
        chain = std::move(gated);
        // The bucket is recorded only if its gates left a text; one that had nothing to limit
        // leaves null.
        if (!texts.empty()) {
            applied_bucket = in.genre_detection->bucket;
            applied = std::move(texts);
        }
    }
    // Runs on the gated chain, so the stricter of the two limits wins, and its texts follow those
    // of the gates.
    if (in.final_mix) {
        auto [overlaid, texts] = apply_final_mix_overlay(chain, *in.final_mix, explicit_target);
        chain = std::move(overlaid);
        applied.insert(applied.end(), texts.begin(), texts.end());
    }
    // Goes below the 0.02 that saturation_drive gives at least, and comes after the gates and the
    // overlay so that its zero is the final value.
    if (has_problem(in.problems, "clipped_source")) {
        chain["saturation_drive"] = 0.0;
        applied.push_back("saturation=disabled (clipped source)");
    }
    chain = sync_ceiling(chain);
    // Both keys are written in each case, as null and an empty list when nothing was applied.
    chain["_applied_bucket"] = applied_bucket;
    chain["_applied_gates"] = applied;
    return chain;
}

Json apply_style(const Json& chain, const std::string& style, bool explicit_target) {
    // Another style name returns the chain untouched, without setting the ceiling again.
    if (style != "gentle" && style != "aggressive") return chain;
    Json out = chain;
    // A copy, which is why both branches write it back. If the chain has no density push object,
    // an empty one is filled: gentle then holds only the disabled flag, aggressive also gets a
    // density of 0.25 * 1.4 = 0.35.
    Json density = is_object_at(out, "density_push") ? out["density_push"] : Json::object();
    // Both styles scale this value, so a drive of 0.0 set for a clipped source stays 0.0.
    const double drive = number_or(out, "saturation_drive", 0.15);

    if (style == "gentle") {
        density["enabled"] = false;
        out["density_push"] = density;
        out["saturation_drive"] = round_to(drive * 0.5, 3);
        out["compression"] = false;
        if (!explicit_target) out["target_lufs"] = larger(target_or(out, DEFAULT_TARGET_LUFS), Json(-11.0));
    } else {
        // Switches the stage on even if a gate or the overlay had it off; a density of 0 set by a
        // gate stays 0 after the scaling below.
        density["enabled"] = true;
        // A density of 0.2 becomes 0.28, while 0.3 would reach 0.42 and is held at 0.4.
        density["density"] = std::min(round_to(number_or(density, "density", 0.25) * 1.4, 2), 0.4);
        out["density_push"] = density;
        out["saturation_drive"] = std::min(round_to(drive * 1.5, 3), 0.3);
        if (!explicit_target) out["target_lufs"] = smaller(target_or(out, DEFAULT_TARGET_LUFS), Json(-8.0));
    }
    // The target may have changed above, so the ceiling is derived again from the new one.
    return sync_ceiling(out);
}

}  // namespace velmora::analyzer
