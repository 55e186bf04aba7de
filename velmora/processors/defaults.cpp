/*
 * Supplies default settings as JSON objects and lays overrides on top of a base. Each table is a
 * local static, built once on first use and shared by reference, so callers vary a copy, such as
 * the one overlay returns.
 */
#include "velmora/processors/defaults.hpp"

namespace velmora::processors {

const Json& finish_factory_defaults() {
    static const Json d = {
        {"bypass", false},          {"body_db", 1.0}, {"body_bypass", false},  {"presence_db", 0.0},
        {"presence_bypass", false}, {"air_db", 1.8},  {"air_bypass", false},   {"warmth", 0.2},
        {"warmth_bypass", false},   {"width", 0.5},   {"width_bypass", false},
    };
    return d;
}

const Json& haas_defaults() {
    static const Json d = {{"bypass", false}, {"mode", "side_comb"}, {"delay_ms", 8.0}, {"depth", 0.12}};
    return d;
}

const Json& pultec_defaults() {
    static const Json d = {
        {"enabled", true},        {"bypass", false},       {"boost_db", 0.0},
        {"cut_db", 0.0},          {"boost_freq_hz", 60.0}, {"cut_freq_hz", 60.0},
        {"boost_bandwidth", 0.5}, {"cut_bandwidth", 0.5},  {"resonance_boost_db", 0.0},
    };
    return d;
}

Json overlay(const Json& base, const Json& over) {
    Json out = base;
    if (!over.is_object()) return out;
    // Shallow merge: {a:1, b:2} under {b:3} gives {a:1, b:3}, and a nested object replaces the
    // base's value whole.
    for (const auto& [k, v] : over.items()) out[k] = v;
    return out;
}

}  // namespace velmora::processors
