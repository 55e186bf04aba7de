/*
 * Merges a genre preset and command-line values into a proposed chain, in place. Later writes win,
 * so the order of the steps in apply_overrides is the precedence: proposal, then preset, then
 * options. The loudness target and ceiling count as given when they differ from their defaults,
 * the optional values when they are set.
 */
#include "velmora/cli/chain_overrides.hpp"

namespace velmora::cli {

namespace {

// The stage objects a preset replaces outright when it holds them.
constexpr const char* kPresetStages[] = {"transient_shape", "sub_shelf",   "mid_body_bell", "high_shelf",
                                         "presence_bell",   "hat_deesser", "hat_shelf_cut"};

// Replaces a missing or non-array `eq` with an empty array, so bands can be appended in any case.
Json& eq_list(Json& proposed) {
    Json& eq = proposed["eq"];
    if (!eq.is_array()) eq = Json::array();
    return eq;
}

}  // namespace

std::optional<double> analysis_target(const ChainOverrides& overrides, const Json* preset) {
    if (overrides.target_lufs != DEFAULT_TARGET_LUFS) return overrides.target_lufs;
    if (preset != nullptr) {
        auto it = preset->find("target_lufs");
        if (it != preset->end() && it->is_number()) return it->get<double>();
    }
    return std::nullopt;
}

void apply_overrides(Json& proposed, const ChainOverrides& o, const Json* preset) {
    if (preset != nullptr) {
        auto target = preset->find("target_lufs");
        proposed["target_lufs"] = target != preset->end() ? *target : Json(o.target_lufs);
        for (const char* key : {"saturation_drive", "ceiling"})
            if (auto it = preset->find(key); it != preset->end()) proposed[key] = *it;
        if (auto eq = preset->find("eq"); eq != preset->end() && eq->is_array())
            for (const Json& band : *eq) eq_list(proposed).push_back(band);
        for (const char* key : kPresetStages)
            if (auto it = preset->find(key); it != preset->end()) proposed[key] = *it;
    }
    if (o.target_lufs != DEFAULT_TARGET_LUFS || preset == nullptr) proposed["target_lufs"] = o.target_lufs;
    if (o.no_normalize) proposed["normalize"] = false;
    // With the default ceiling, a target of -14 gives -1.0 and one of -9 gives -0.5. With both at
    // their defaults, the ceiling from the preset or proposal stays.
    if (o.ceiling_db != DEFAULT_CEILING_DB)
        proposed["ceiling"] = o.ceiling_db;
    else if (o.target_lufs != DEFAULT_TARGET_LUFS)
        proposed["ceiling"] = o.target_lufs <= -13.0 ? -1.0 : -0.5;

    if (o.punch_db)
        proposed["transient_shape"] =
            Json{{"cut_hz", 150.0}, {"boost_db", *o.punch_db}, {"fast_ms", 3.0}, {"slow_ms", 80.0}};
    if (o.sub_boost_db) proposed["sub_shelf"] = Json{{"freq", 70.0}, {"gain_db", *o.sub_boost_db}};
    if (o.presence_db) proposed["presence_bell"] = Json{{"freq", 4000.0}, {"gain_db", *o.presence_db}, {"q", 1.0}};
    if (o.air_db) {
        // Runs after the preset, so a preset's high shelf is switched off too and the bell does
        // not stack on it.
        proposed["high_shelf"] = nullptr;
        eq_list(proposed).push_back(Json{{"freq", 16500.0}, {"gain_db", *o.air_db}, {"q", 1.5}});
    }
}

}  // namespace velmora::cli
