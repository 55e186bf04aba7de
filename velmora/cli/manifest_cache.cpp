/*
 * Decides whether an earlier analysis can stand in for a new one, and keeps the stored reports in
 * a JSON object that the caller holds. A caller loads that object once, asks it for a report
 * matching a file's name, stamp and target, and stores a fresh report in it when none matches.
 * Storing changes only the object in memory; writing it to disk is left to the caller.
 */
#include "velmora/cli/manifest_cache.hpp"

#include "velmora/analysis/track_analysis.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/io/manifest.hpp"

namespace velmora::cli {

namespace fs = std::filesystem;

namespace {

// Equality as the numbers' values (4 and 4.0 are equal); anything but numbers differs.
bool same_number(const Json& v, double x) { return v.is_number() && v.get<double>() == x; }

// Integers are compared as integers because a double holds whole numbers exactly only up to 2^53,
// beyond which two sizes could round to the same value. A negative size never matches, while a
// float such as 1024.0 still matches 1024.
bool same_size(const Json& v, std::uintmax_t size) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() == size;
    if (v.is_number_integer())
        return v.get<std::int64_t>() >= 0 && static_cast<std::uintmax_t>(v.get<std::int64_t>()) == size;
    return same_number(v, static_cast<double>(size));
}

}  // namespace

fs::path manifest_path(const fs::path& folder) { return folder / ".velmora" / "manifest.json"; }

std::optional<Json> try_load_manifest(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    try {
        Json manifest = load_manifest(path);
        if (manifest.is_object()) return manifest;
    } catch (const std::exception&) {
        // A cache that cannot be read is no cache.
    }
    return std::nullopt;
}

bool report_is_current(const Json& report, const std::string& file_name, const FileStamp& stamp,
                       std::optional<double> target) {
    if (!report.is_object()) return false;
    auto get = [&report](const char* key) -> const Json* {
        auto it = report.find(key);
        return it == report.end() ? nullptr : &*it;
    };
    const Json* file = get("file");
    const Json* mtime = get("file_mtime");
    const Json* size = get("file_size_bytes");
    const Json* version = get("analyzer_version");
    const Json* analysed_for = get("analyzed_target_lufs");
    if (!file || !mtime || !size || !version || !analysed_for) return false;
    // Without a target the stored one must be null, so a report made for -8 never serves a run
    // that asks for no target, nor the reverse.
    const bool same_target = target ? same_number(*analysed_for, *target) : analysed_for->is_null();
    return file->is_string() && file->get<std::string>() == file_name && same_number(*mtime, stamp.mtime) &&
           same_size(*size, stamp.size) && same_number(*version, analyzer::ANALYZER_VERSION) && same_target;
}

std::optional<Json> find_current_report(const Json& manifest, const std::string& file_name, const FileStamp& stamp,
                                        std::optional<double> target) {
    auto tracks = manifest.find("tracks");
    if (tracks == manifest.end() || !tracks->is_array()) return std::nullopt;
    for (const Json& report : *tracks)
        if (report_is_current(report, file_name, stamp, target)) return report;
    return std::nullopt;
}

void store_report(Json& manifest, const Json& report) {
    // Indexing adds a null entry when the key is absent; the next line turns that, or a value of
    // another type, into an empty array.
    Json& tracks = manifest["tracks"];
    if (!tracks.is_array()) tracks = Json::array();
    auto it = report.find("file");
    const Json file = it != report.end() ? *it : Json();
    Json kept = Json::array();
    // Entries that stay are moved out, so the old array must not be read again before it is
    // replaced below.
    for (Json& t : tracks) {
        const bool same = t.is_object() && t.contains("file") && t["file"] == file;
        if (!same) kept.push_back(std::move(t));
    }
    kept.push_back(report);
    tracks = std::move(kept);
}

}  // namespace velmora::cli
