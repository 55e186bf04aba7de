/*
 * Lists the output devices, reports what one of them can do, and opens a stream on it at a chosen
 * rate and sample kind. The ids that build_device_list hands out are the ones find_output_device
 * resolves, so both must count devices of the same name alike. The list, caps and open functions
 * each hold device_lock throughout; find_output_device takes no lock itself and runs under its
 * caller's. An opened stream pulls its audio from a shared Mixer and reports errors through an
 * atomic flag.
 */
#include "player/devices.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace corvane_lib::player {
namespace {

// Only these rates are tried against the device's ranges. A target outside the table is therefore
// never matched, unless it equals the device's default rate.
constexpr std::uint32_t kStandardRates[] = {8000,  11025, 16000, 22050,  32000, 44100,
                                            48000, 88200, 96000, 176400, 192000};

template <class T>
const T* ok(const HostResult<T>& r) {
    // Null on error. The pointer leads into the result itself, which is why callers keep the
    // result in a named variable for as long as they use it.
    return std::get_if<T>(&r);
}
template <class T>
const std::string& err(const HostResult<T>& r) {
    // Call it only after ok has returned null; on a successful result std::get would throw.
    return std::get<HostError>(r).text;
}

/// Splits "name#k" when the text after the last '#' is an unsigned decimal number (optional '+').
std::pair<std::string, std::uint64_t> split_id(const std::string& id) {
    // "Speakers#2" gives {"Speakers", 2}. "Speakers" and "Unit #A" come back whole with 0, so a
    // name that merely contains '#' can still be found.
    auto hash = id.rfind('#');
    if (hash == std::string::npos) return {id, 0};
    std::string_view digits(id.data() + hash + 1, id.size() - hash - 1);
    // std::from_chars accepts no plus sign, so one is removed first; a second one fails the digit
    // test.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {id, 0};
    std::uint64_t k = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
    // A number too large for 64 bits is not an index; the whole id is then taken as a name.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return {id, 0};
    return {id.substr(0, hash), k};
}

std::string rate_set_text(const std::vector<std::uint32_t>& rates) {
    std::string s = "[";
    for (std::size_t i = 0; i < rates.size(); ++i) s += (i ? ", " : "") + std::to_string(rates[i]);
    return s + "]";
}

}  // namespace

std::optional<std::string> kind_name(SampleKind kind) {
    switch (kind) {
        case SampleKind::I16:
            return "i16";
        case SampleKind::I32:
            return "i32";
        case SampleKind::U16:
            return "u16";
        case SampleKind::F32:
            return "f32";
        case SampleKind::F64:
            return "f64";
        default:
            return std::nullopt;
    }
}

// Searches the kinds through kind_name, so both directions share one set of names; a kind newly
// named there must also join this list.
std::optional<SampleKind> kind_of_name(const std::string& name) {
    for (auto k : {SampleKind::I16, SampleKind::I32, SampleKind::U16, SampleKind::F32, SampleKind::F64})
        if (kind_name(k) == name) return k;
    return std::nullopt;
}

// One mutex for the whole process, made on first use. It is not recursive: code that holds it must
// not call another function that locks it.
std::mutex& device_lock() {
    static std::mutex m;
    return m;
}

corvane_shell::Json OutputDeviceInfo::to_json() const {
    return corvane_shell::Json{{"id", id}, {"name", name}, {"is_default", is_default}};
}

corvane_shell::Json DeviceCaps::to_json() const {
    using corvane_shell::Json;
    Json j = Json::object();
    j["sample_formats"] = sample_formats;
    j["default_sample_format"] = default_sample_format;
    j["sample_rate"] = sample_rate;
    j["channels"] = channels;
    // The key is always present; a device without a buffer range gets null for both bounds.
    j["buffer_min"] = buffer_min ? Json(*buffer_min) : Json(nullptr);
    j["buffer_max"] = buffer_max ? Json(*buffer_max) : Json(nullptr);
    return j;
}

std::vector<OutputDeviceInfo> build_device_list(AudioHost& host) {
    std::lock_guard lock(device_lock());
    std::optional<std::string> default_name;
    if (auto dev = host.default_output_device()) {
        auto name_r = dev->name();
        // If the default device has no readable name, the list is still built, with no entry
        // marked as default.
        if (auto* n = ok(name_r)) default_name = *n;
    }
    std::vector<OutputDeviceInfo> list;
    auto devices = host.output_devices();
    if (!devices) return list;
    for (const auto& dev : *devices) {
        auto name_r = dev->name();
        auto* name = ok(name_r);
        if (!name) continue;
        // Counts the earlier entries of the same name. Three devices called "USB" get the ids
        // "USB", "USB#1" and "USB#2". The default is recognised by name alone, so only the first
        // of them can carry the mark.
        auto k = std::count_if(list.begin(), list.end(), [&](const OutputDeviceInfo& e) { return e.name == *name; });
        if (k > 0)
            list.push_back({*name + "#" + std::to_string(k), *name, false});
        else
            list.push_back({*name, *name, default_name && *default_name == *name});
    }
    return list;
}

std::variant<std::shared_ptr<OutputDevice>, std::string> find_output_device(AudioHost& host,
                                                                            const std::optional<std::string>& id) {
    if (!id) {
        if (auto dev = host.default_output_device()) return dev;
        return std::string("output device not found: default");
    }
    auto [base, k] = split_id(*id);
    if (auto devices = host.output_devices()) {
        std::uint64_t seen = 0;
        for (const auto& dev : *devices) {
            auto name_r = dev->name();
            auto* name = ok(name_r);
            if (!name || *name != base) continue;
            // Compares before it increments: for "USB#1" the first "USB" is compared as 0 and the
            // second as 1. Devices without a readable name are skipped, as in build_device_list,
            // so the counts agree while the host keeps its order.
            if (seen++ == k) return dev;
        }
    }
    return "output device not found: " + *id;
}

std::variant<DeviceCaps, std::string> build_device_caps(AudioHost& host, const std::optional<std::string>& id) {
    std::lock_guard lock(device_lock());
    auto found = find_output_device(host, id);
    if (auto* e = std::get_if<std::string>(&found)) return *e;
    auto& dev = std::get<std::shared_ptr<OutputDevice>>(found);
    auto config_r = dev->default_config();
    if (!ok(config_r)) return "no output config: " + err(config_r);
    const OutputConfig& config = *ok(config_r);
    DeviceCaps caps;
    caps.sample_rate = config.rate;
    caps.channels = config.channels;
    if (config.buffer_range) {
        caps.buffer_min = config.buffer_range->first;
        caps.buffer_max = config.buffer_range->second;
    }
    // Failing to read the ranges is no error; the caps then list the default format alone.
    auto ranges_r = dev->supported_ranges();
    if (auto* ranges = ok(ranges_r)) {
        for (const auto& r : *ranges) {
            // Only formats offered at the default rate count, since that is the rate the caps
            // report.
            if (config.rate < r.min_rate || config.rate > r.max_rate) continue;
            auto n = kind_name(r.kind);
            if (n && std::find(caps.sample_formats.begin(), caps.sample_formats.end(), *n) == caps.sample_formats.end())
                caps.sample_formats.push_back(*n);
        }
    }
    // A default kind that has no name is reported as "f32". The step after this adds the default
    // to the list when the ranges did not, so it is always among the formats.
    caps.default_sample_format = kind_name(config.kind).value_or("f32");
    if (std::find(caps.sample_formats.begin(), caps.sample_formats.end(), caps.default_sample_format) ==
        caps.sample_formats.end())
        caps.sample_formats.push_back(caps.default_sample_format);
    return caps;
}

std::variant<OpenedStream, std::string> open_output_stream(AudioHost& host, const StreamRequest& request) {
    std::lock_guard lock(device_lock());
    auto found = find_output_device(host, request.device_id);
    if (auto* e = std::get_if<std::string>(&found)) return *e;
    auto& dev = std::get<std::shared_ptr<OutputDevice>>(found);
    auto name_r = dev->name();
    const std::string name = ok(name_r) ? *ok(name_r) : std::string("unknown");
    auto config_r = dev->default_config();
    if (!ok(config_r)) return "no output config for " + name + ": " + err(config_r);
    const OutputConfig config = *ok(config_r);

    auto ranges_r = dev->supported_ranges();
    const std::vector<ConfigRange>* ranges = ok(ranges_r);
    // Stays empty when the ranges cannot be read; a target other than the default rate then falls
    // back to the default.
    std::vector<std::uint32_t> rate_set;
    if (ranges) {
        for (auto rate : kStandardRates)
            if (std::any_of(ranges->begin(), ranges->end(),
                            [&](const ConfigRange& r) { return rate >= r.min_rate && rate <= r.max_rate; }))
                rate_set.push_back(rate);
    }

    std::uint32_t rate = config.rate;
    const char* label = "no-target";
    // With a default of 48000 and a range of 44100 to 96000, a target of 48000 or none keeps
    // 48000, 44100 is opened as asked, and 22050 falls back to 48000. A rate that cannot be met is
    // logged, not refused.
    if (request.target_rate) {
        const std::uint32_t t = *request.target_rate;
        if (t == config.rate) {
            label = "already-native";
        } else if (std::find(rate_set.begin(), rate_set.end(), t) != rate_set.end()) {
            rate = t;
            label = "artifact-matched";
        } else {
            label = "fallback-default";
            std::fprintf(stderr, "[player] rate %uHz not in device set %s, using default %u\n",
                         static_cast<unsigned>(t), rate_set_text(rate_set).c_str(), static_cast<unsigned>(config.rate));
        }
    }
    const std::string requested = request.target_rate ? std::to_string(*request.target_rate) + "Hz" : "none";
    std::fprintf(stderr, "[player] stream rate: requested=%s, opened=%uHz (%s)\n", requested.c_str(),
                 static_cast<unsigned>(rate), label);

    // Decided after the rate, because a kind must be offered at the rate that will really be
    // opened. An unknown name or an unsupported kind keeps the default without an error.
    SampleKind kind = config.kind;
    if (request.sample_format && ranges) {
        if (auto wanted = kind_of_name(*request.sample_format)) {
            if (std::any_of(ranges->begin(), ranges->end(), [&](const ConfigRange& r) {
                    return r.kind == *wanted && rate >= r.min_rate && rate <= r.max_rate;
                }))
                kind = *wanted;
        }
    }

    // Cleared before the stream is opened: its error callback may set the flag from then on, and
    // clearing it later could wipe out a fresh error.
    if (request.device_error) request.device_error->store(false);
    StreamSettings settings{rate, config.channels, kind};
    auto mixer = std::make_shared<Mixer>(std::max<std::uint16_t>(config.channels, 1), std::max<std::uint32_t>(rate, 1));
    auto flag = request.device_error;
    // The callbacks hold their own shared references, so the mixer and the flag outlive this
    // function. The caller receives the same mixer in OpenedStream.
    auto opened = dev->open_stream(
        settings, [mixer](float* out, std::size_t frames) { mixer->render(out, frames); },
        [flag](const std::string& e) { on_stream_error(flag, e); });
    if (auto* e = std::get_if<HostError>(&opened)) return "open stream on " + name + " failed: " + e->text;
    return OpenedStream{std::move(std::get<std::unique_ptr<OutputStream>>(opened)), std::move(mixer), settings, name};
}

// The error is logged even when no flag was given. The flag stays set until a later
// open_output_stream with the same flag clears it.
void on_stream_error(const std::shared_ptr<std::atomic<bool>>& flag, const std::string& error) {
    std::fprintf(stderr, "[player] stream error: %s\n", error.c_str());
    if (flag) flag->store(true);
}

}  // namespace corvane_lib::player
