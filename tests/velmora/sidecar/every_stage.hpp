/*
 * Fills a mastering proposal, held as JSON, with fixed settings for the chain's stages. The one
 * function changes the caller's object in place and returns nothing. Each assignment replaces the
 * whole value under its key, so nothing of an earlier "eq" or "compression" is merged in, while
 * keys not named here keep what they held.
 */
#pragma once
// A proposal with every stage of the full-buffer chain switched on, for tests that run the
// whole chain through the engine.

#include "velmora/core/json.hpp"

namespace velmora::testing {

// Every stage of the full-buffer chain on, laid over what the analysis proposed.
inline void switch_every_stage_on(Json& proposed) {
    // The argument has to be a JSON object, or null, which the first keyed write turns into an
    // object; an array or a number makes that write throw.
    proposed["dc_offset_removal"] = true;
    proposed["haas"] = {{"bypass", false}, {"mode", "side_comb"}, {"delay_ms", 8.0}, {"depth", 0.12}};
    proposed["pultec"] = {{"enabled", true},        {"bypass", false},       {"boost_db", 3.0},
                          {"cut_db", 1.0},          {"boost_freq_hz", 60.0}, {"cut_freq_hz", 60.0},
                          {"boost_bandwidth", 0.5}, {"cut_bandwidth", 0.5},  {"resonance_boost_db", 0.0}};
    proposed["transient_shape"] = {{"cut_hz", 150.0}, {"boost_db", 3.0}, {"fast_ms", 3.0}, {"slow_ms", 80.0}};
    // "eq" is a list of bands, and the explicit array with an explicit object inside keeps this
    // single band a list of one.
    proposed["eq"] = Json::array({Json{{"freq", 3500}, {"gain_db", -2.0}, {"q", 1.4}}});
    proposed["mid_body_bell"] = {{"freq", 400.0}, {"gain_db", 0.8}, {"q", 0.7}};
    proposed["high_shelf"] = {{"freq", 9500.0}, {"gain_db", 0.5}};
    proposed["presence_bell"] = {{"freq", 3000.0}, {"gain_db", 0.6}, {"q", 1.0}};
    proposed["hat_deesser"] = {{"freq", 8000.0},          {"q", 3.0},         {"threshold_db", -30.0},
                               {"max_reduction_db", 1.5}, {"attack_ms", 2.0}, {"release_ms", 70.0}};
    proposed["hat_shelf_cut"] = {{"freq", 12000.0}, {"gain_db", -0.5}};
    proposed["saturation_drive"] = 0.2;
    proposed["saturation_type"] = "console";
    proposed["parallel_mid_blend"] = true;
    // The null for "makeup_db" is stored, so the key is present with no number, which a reader can
    // tell apart from a missing key.
    proposed["compression"] = {{"threshold_db", -14.0}, {"ratio", 1.8},   {"attack_ms", 2.0},
                               {"release_ms", 150.0},   {"knee_db", 6.0}, {"pd_factor", 1.5},
                               {"makeup_db", nullptr}};
    proposed["density_push"] = {{"enabled", true}, {"density", 0.2}, {"drive_db", 1.2}, {"ceiling_db", -0.5}};
    proposed["stereo_width"] = 1.1;
    proposed["finish"] = {{"bypass", false},          {"body_db", 1.0}, {"body_bypass", false}, {"presence_db", 0.5},
                          {"presence_bypass", false}, {"air_db", 1.5},  {"air_bypass", false},  {"warmth", 0.2},
                          {"warmth_bypass", false},   {"width", 0.5},   {"width_bypass", false}};
}

}  // namespace velmora::testing
