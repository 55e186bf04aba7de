/*
 * Turns the player's records into JSON and reads the one value that comes in as JSON, the source
 * of lane B. read_mastered_source returns either the parsed source or an error text. The to_json
 * methods build their objects through small helpers that write null for absent values.
 * player_status_snapshot fills a PlayerStatus from the lane control's atomics and the device cell.
 */
#include "player/records.hpp"

#include "player/control.hpp"
#include "player/state.hpp"
#include "shell/args.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace corvane_lib::player {

using corvane_shell::Json;

namespace {

// Absent peaks become null, while a present but empty list becomes an empty array.
Json peaks_json(const std::optional<std::vector<float>>& peaks) {
    if (!peaks) return nullptr;
    Json a = Json::array();
    for (float p : *peaks) a.push_back(float_json(p));
    return a;
}

template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}
// Separate from opt so that a present but non-finite number also becomes null, by way of
// double_json.
Json opt_secs(const std::optional<double>& v) { return v ? double_json(*v) : Json(nullptr); }

}  // namespace

// Widening 0.1f directly would print as 0.10000000149011612; going through the text "0.1" gives
// the double that prints as 0.1. to_chars writes no terminator, so the string is built from the
// range up to end before strtod reads it.
Json float_json(float value) {
    if (!std::isfinite(value)) return nullptr;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    // The double nearest to the float's shortest text prints back as that same text.
    return std::strtod(std::string(buf, end).c_str(), nullptr);
}

Json double_json(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

// Accepts {"type":"path","path":"x"} and ["path","x"] alike. The tag is checked first in both
// forms, so a bad tag is reported before a missing or mistyped path.
std::variant<MasteredSource, std::string> read_mastered_source(const Json& value) {
    auto describe = [](const Json& v) { return corvane_shell::describe_json(v); };
    // Gives 0 for memory and 1 for path, or the error text that both forms return unchanged.
    auto tag_of = [&](const Json& tag) -> std::variant<int, std::string> {
        if (!tag.is_string()) return "invalid type: " + describe(tag) + ", expected variant identifier";
        const auto& t = tag.get_ref<const std::string&>();
        if (t == "memory") return 0;
        if (t == "path") return 1;
        return "unknown variant `" + t + "`, expected `memory` or `path`";
    };
    if (value.is_object()) {
        auto type = value.find("type");
        if (type == value.end()) return std::string("missing field `type`");
        auto tag = tag_of(*type);
        if (auto* e = std::get_if<std::string>(&tag)) return *e;
        // The object form ignores further keys, so a path beside the memory tag is no error; the
        // array form rejects surplus elements.
        if (std::get<int>(tag) == 0) return MasteredSource{MasteredMemory{}};
        auto path = value.find("path");
        if (path == value.end()) return std::string("missing field `path`");
        if (!path->is_string()) return "invalid type: " + describe(*path) + ", expected a string";
        return MasteredSource{MasteredPath{path->get<std::string>()}};
    }
    if (value.is_array()) {
        if (value.empty()) return std::string("missing field `type`");
        auto tag = tag_of(value[0]);
        if (auto* e = std::get_if<std::string>(&tag)) return *e;
        // Lengths in the errors leave out the tag: ["path","a","b"] reports length 2.
        const std::size_t rest = value.size() - 1;
        if (std::get<int>(tag) == 0) {
            if (rest != 0) return "invalid length " + std::to_string(rest) + ", expected 0 elements in sequence";
            return MasteredSource{MasteredMemory{}};
        }
        if (rest == 0)
            return std::string("invalid length 0, expected struct variant MasteredSource::Path with 1 element");
        if (rest > 1) return "invalid length " + std::to_string(rest) + ", expected 1 element in sequence";
        if (!value[1].is_string()) return "invalid type: " + describe(value[1]) + ", expected a string";
        return MasteredSource{MasteredPath{value[1].get<std::string>()}};
    }
    return "invalid type: " + describe(value) + ", expected internally tagged enum MasteredSource";
}

Json LoadResult::to_json() const {
    Json j = Json::object();
    j["duration_a"] = opt_secs(duration_a);
    j["duration_b"] = opt_secs(duration_b);
    j["sample_rate"] = opt(sample_rate);
    j["peaks_a"] = peaks_json(peaks_a);
    j["peaks_b"] = peaks_json(peaks_b);
    j["error_a"] = opt(error_a);
    j["error_b"] = opt(error_b);
    return j;
}

Json SwapResult::to_json() const {
    Json j = Json::object();
    j["duration"] = opt_secs(duration);
    j["peaks"] = peaks_json(peaks);
    return j;
}

Json PlayerStatus::to_json() const {
    Json j = Json::object();
    j["position_secs"] = double_json(position_secs);
    j["playing"] = playing;
    j["lane"] = lane;
    j["device_id"] = opt(device_id);
    return j;
}

Json DeviceFellBack::to_json() const {
    Json j = Json::object();
    j["device"] = opt(device);
    j["error"] = opt(error);
    return j;
}

PlayerStatus player_status_snapshot(const LaneControl& lanes, DeviceCell& device_in_use) {
    PlayerStatus s;
    const std::uint64_t rate = lanes.stream_rate.load();
    const std::uint64_t frame = lanes.frame.load();
    const std::uint64_t buffered = lanes.buffer_frames.load();
    // With frame 48000, 480 buffered and a rate of 48000 the position is 0.99 s. Both counts are
    // unsigned, so a frame below the buffered count is held at 0 instead of wrapping. A zero rate
    // skips the division and leaves the default 0.0.
    if (rate != 0)
        s.position_secs = static_cast<double>(frame < buffered ? 0 : frame - buffered) / static_cast<double>(rate);
    s.playing = lanes.playing.load();
    s.lane = lanes.selected.load() == 0 ? "a" : "b";
    // The lock covers just the copy of the device name. The values above are separate atomic
    // loads, so they may stem from slightly different moments.
    std::lock_guard lock(device_in_use.mutex);
    s.device_id = device_in_use.name;
    return s;
}

}  // namespace corvane_lib::player
