// When a cached analysis report still stands for its file.

#include "velmora/cli/manifest_cache.hpp"

#include "velmora/analysis/track_analysis.hpp"
#include "velmora/io/audio_fixtures.hpp"

#include <gtest/gtest.h>

namespace velmora::cli {
namespace {

// Checks when a cached report still counts as current for a file, and how the manifest that holds
// such reports is searched, updated and loaded. The helper builds a report for a.wav that carries
// the current analyzer version and, unless one is passed, a null target. Tests either spoil one of
// its stamps at a time or put several such reports under "tracks". Lookup and storing work on a
// manifest in memory; only the loading test touches the disk.
Json cached(double mtime, std::uintmax_t size, Json target = nullptr) {
    return Json{{"file", "a.wav"},
                {"analyzed_target_lufs", std::move(target)},
                {"file_mtime", mtime},
                {"file_size_bytes", size},
                {"analyzer_version", analyzer::ANALYZER_VERSION}};
}

TEST(ManifestCache, EveryStampMustMatch) {
    // A double near 1.7e9 has steps of about 0.24 microseconds, so the last digits are rounded
    // away. Stamp and report share the same rounded value, which is why exact equality holds.
    const FileStamp stamp{1700000000.123456789, 4096};
    EXPECT_TRUE(report_is_current(cached(stamp.mtime, 4096), "a.wav", stamp, std::nullopt));
    EXPECT_TRUE(report_is_current(cached(stamp.mtime, 4096, -9.0), "a.wav", stamp, -9.0));

    struct Case {
        const char* what;
        Json report;
        std::optional<double> target;
    };
    // Each variant starts from a report that would pass and changes one thing, so a failing case
    // points at a single check.
    Json old_version = cached(stamp.mtime, 4096);
    old_version["analyzer_version"] = 3;
    Json other_file = cached(stamp.mtime, 4096);
    other_file["file"] = "b.wav";
    // A null target matches a request without one, but a missing key does not: the report must say
    // that no target was used.
    Json no_target_key = cached(stamp.mtime, 4096);
    no_target_key.erase("analyzed_target_lufs");
    const Case stale[] = {
        {"another file", other_file, std::nullopt},
        {"mtime one ulp off", cached(std::nextafter(stamp.mtime, 0.0), 4096), std::nullopt},
        {"size", cached(stamp.mtime, 4097), std::nullopt},
        {"version", old_version, std::nullopt},
        {"target asked, none cached", cached(stamp.mtime, 4096), -9.0},
        {"no target asked, one cached", cached(stamp.mtime, 4096, -9.0), std::nullopt},
        {"another target", cached(stamp.mtime, 4096, -9.0), -14.0},
        {"missing key", no_target_key, std::nullopt},
        {"not an object", Json::array(), std::nullopt},
    };
    for (const Case& c : stale) EXPECT_FALSE(report_is_current(c.report, "a.wav", stamp, c.target)) << c.what;
}

TEST(ManifestCache, FindTheFirstCurrentAndStoreReplacesTheFilesEntries) {
    const FileStamp stamp{12.5, 100};
    // The first entry has a stale mtime and the other two both match, so the marks tell which
    // match was returned. The extra key doesn't stop a match.
    Json manifest = Json{{"tracks", Json::array({cached(1.0, 100), cached(12.5, 100), cached(12.5, 100)})}};
    manifest["tracks"][1]["mark"] = 1;
    manifest["tracks"][2]["mark"] = 2;
    const auto found = find_current_report(manifest, "a.wav", stamp, std::nullopt);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)["mark"], 1);

    Json other = cached(1.0, 1);
    other["file"] = "b.wav";
    manifest["tracks"].insert(manifest["tracks"].begin(), other);
    Json fresh = cached(13.0, 100);
    // Storing drops all three a.wav entries, stale or current, and appends the fresh one after
    // b.wav: four entries become two.
    store_report(manifest, fresh);
    ASSERT_EQ(manifest["tracks"].size(), 2u);
    EXPECT_EQ(manifest["tracks"][0]["file"], "b.wav");
    EXPECT_EQ(manifest["tracks"][1], fresh);

    // A manifest without "tracks" is valid input: lookup finds nothing, and storing creates the
    // array.
    Json empty = Json::object();
    EXPECT_FALSE(find_current_report(empty, "a.wav", stamp, std::nullopt).has_value());
    store_report(empty, fresh);
    EXPECT_EQ(empty["tracks"].size(), 1u);
}

TEST(ManifestCache, UnloadableManifestsCountAsNone) {
    testing::TempDir tmp;
    EXPECT_FALSE(try_load_manifest(tmp / "missing.json").has_value());
    testing::write_bytes(tmp / "bad.json", "{not json");
    EXPECT_FALSE(try_load_manifest(tmp / "bad.json").has_value());
    // This parses as JSON, but a manifest must be an object at the top level.
    testing::write_bytes(tmp / "list.json", "[1, 2]");
    EXPECT_FALSE(try_load_manifest(tmp / "list.json").has_value());
    // Standard JSON has no -Infinity, yet the loader must accept it and give back a real infinite
    // double.
    testing::write_bytes(tmp / "ok.json", R"({"tracks": [{"lufs": -Infinity}]})");
    const auto m = try_load_manifest(tmp / "ok.json");
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(std::isinf((*m)["tracks"][0]["lufs"].get<double>()));
}

}  // namespace
}  // namespace velmora::cli
