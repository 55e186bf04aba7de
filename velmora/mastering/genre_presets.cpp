#include "velmora/mastering/genre_presets.hpp"

#include <algorithm>
#include <cctype>

namespace velmora::presets {

namespace {

Json bell(Json freq, Json gain_db, Json q) {
    return Json{{"freq", std::move(freq)}, {"gain_db", std::move(gain_db)}, {"q", std::move(q)}};
}

// `others`: the optional stage keys, an object (placed between eq and ceiling).
Json preset(Json target_lufs, double saturation_drive, Json eq, double ceiling, const char* bucket,
            const Json& others = Json::object()) {
    Json p = Json::object();
    p["target_lufs"] = std::move(target_lufs);
    p["saturation_drive"] = saturation_drive;
    p["eq"] = std::move(eq);
    for (const auto& [key, value] : others.items()) p[key] = value;
    p["ceiling"] = ceiling;
    p["bucket"] = bucket;
    return p;
}

// The quiet buckets switch the colour bells off altogether.
Json bells_off() { return Json{{"presence_bell", nullptr}, {"mid_body_bell", nullptr}, {"high_shelf", nullptr}}; }

Json build_table() {
    const Json none = Json::array();
    auto one = [](Json b) { return Json::array({std::move(b)}); };
    Json t = Json::object();
    t["house"] = preset(-9, 0.15, one(bell(3500, -1.5, 1.2)), -0.5, "dynamic_club");
    t["techno"] = preset(-8, 0.2, one(bell(3500, -2.0, 1.2)), -0.5, "loud_club");
    t["acid"] = preset(-9, 0.2, one(bell(4500, -1.0, 1.2)), -0.5, "loud_club");
    t["disco"] = preset(-10, 0.12, one(bell(3500, -1.0, 1.2)), -0.5, "dynamic_club");
    t["trance"] = preset(-9, 0.15, one(bell(4000, -1.5, 1.2)), -0.5, "loud_club");
    t["dnb"] = preset(-8, 0.18, one(bell(3000, -2.0, 1.2)), -0.5, "loud_club");
    t["dub"] = preset(-10, 0.1, one(bell(3000, -1.0, 1.2)), -0.5, "dynamic_club");
    t["electro"] = preset(-9, 0.18, one(bell(3500, -1.5, 1.2)), -0.5, "loud_club");
    t["ambient"] = preset(-14, 0.05, none, -0.5, "ambient_dynamic");
    t["club"] = preset(
        -9, 0.15, none, -0.5, "loud_club",
        Json{{"transient_shape", Json{{"cut_hz", 150.0}, {"boost_db", 4.0}, {"fast_ms", 3.0}, {"slow_ms", 80.0}}},
             {"sub_shelf", Json{{"freq", 70.0}, {"gain_db", 2.5}}},
             {"presence_bell", bell(4000.0, 1.5, 1.0)}});
    t["loud_club"] = preset(-8, 0.18, none, -0.5, "loud_club", Json{{"presence_bell", bell(4000.0, 1.2, 1.0)}});
    t["dynamic_club"] = preset(-10, 0.12, none, -0.5, "dynamic_club", Json{{"presence_bell", bell(4000.0, 1.0, 1.0)}});
    t["minimal_dynamic"] = preset(-12, 0.05, none, -0.5, "minimal_dynamic", bells_off());
    t["home_listening_complex"] =
        preset(-14, 0.08, none, -1.0, "home_listening_complex", Json{{"presence_bell", bell(4000.0, 0.8, 1.0)}});
    t["ambient_dynamic"] = preset(-16, 0.03, none, -1.0, "ambient_dynamic", bells_off());
    return t;
}

}  // namespace

const Json& PRESETS() {
    static const Json table = build_table();
    return table;
}

std::optional<Json> get_preset(const std::string& name) {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const Json& table = PRESETS();
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return *it;
}

}  // namespace velmora::presets
