// The genre preset table: its names and order, the number forms the chain texts print, and
// the case-blind lookup.

#include "velmora/mastering/genre_presets.hpp"

#include "velmora/core/numfmt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::presets {
namespace {

// Compares the names as a sequence, so a renamed, missing, extra or moved preset fails. The
// expected order isn't alphabetical, so the table must also iterate in insertion order; a
// key-sorted Json object would put "acid" first.
TEST(GenrePresets, TableHoldsFifteenPresetsInOrderWithTheCommonKeys) {
    const std::vector<std::string> names = {"house",
                                            "techno",
                                            "acid",
                                            "disco",
                                            "trance",
                                            "dnb",
                                            "dub",
                                            "electro",
                                            "ambient",
                                            "club",
                                            "loud_club",
                                            "dynamic_club",
                                            "minimal_dynamic",
                                            "home_listening_complex",
                                            "ambient_dynamic"};
    std::vector<std::string> got;
    for (const auto& [name, preset] : PRESETS().items()) {
        got.push_back(name);
        // These five keys must be in every preset, even one with no EQ bands, whose "eq" is an
        // empty array. Stage keys such as "presence_bell" are not checked here because some
        // presets omit them.
        for (const char* key : {"target_lufs", "saturation_drive", "eq", "ceiling", "bucket"})
            EXPECT_TRUE(preset.contains(key)) << name << " lacks " << key;
        EXPECT_TRUE(preset["eq"].is_array()) << name;
        EXPECT_TRUE(preset["target_lufs"].is_number_integer()) << name << ": whole targets print without a point";
    }
    EXPECT_EQ(got, names);
}

// Each row: name, target, drive, eq texts "freq/gain/q", ceiling, bucket, as the chain prints them.
struct Row {
    const char* name;
    const char* target;
    const char* drive;
    // Bands are joined by commas; an empty text stands for an empty array, not a missing key.
    const char* eq;
    const char* ceiling;
    // Each bucket is itself the name of a preset. It may be the row's own name, as for
    // "loud_club", or another's: "house" falls in "dynamic_club".
    const char* bucket;
};

// Flattens the bands into one comparable string: a single band of 3500, -1.5 and 1.2 gives
// "3500/-1.5/1.2", and no bands give "". The comma goes in only once `out` holds a band, so there
// is none at either end.
std::string eq_text(const Json& eq) {
    std::string out;
    for (const Json& b : eq) {
        if (!out.empty()) out += ",";
        out += numfmt::plain(b["freq"]) + "/" + numfmt::plain(b["gain_db"]) + "/" + numfmt::plain(b["q"]);
    }
    return out;
}

// Comparing printed text pins the number form as well as the value: for "techno" the target must
// print as "-8" but the band gain as "-2.0", a difference that a numeric comparison would let
// through.
TEST(GenrePresets, ValuesAndNumberForms) {
    const Row rows[] = {
        {"house", "-9", "0.15", "3500/-1.5/1.2", "-0.5", "dynamic_club"},
        {"techno", "-8", "0.2", "3500/-2.0/1.2", "-0.5", "loud_club"},
        {"acid", "-9", "0.2", "4500/-1.0/1.2", "-0.5", "loud_club"},
        {"disco", "-10", "0.12", "3500/-1.0/1.2", "-0.5", "dynamic_club"},
        {"trance", "-9", "0.15", "4000/-1.5/1.2", "-0.5", "loud_club"},
        {"dnb", "-8", "0.18", "3000/-2.0/1.2", "-0.5", "loud_club"},
        {"dub", "-10", "0.1", "3000/-1.0/1.2", "-0.5", "dynamic_club"},
        {"electro", "-9", "0.18", "3500/-1.5/1.2", "-0.5", "loud_club"},
        {"ambient", "-14", "0.05", "", "-0.5", "ambient_dynamic"},
        {"club", "-9", "0.15", "", "-0.5", "loud_club"},
        {"loud_club", "-8", "0.18", "", "-0.5", "loud_club"},
        {"dynamic_club", "-10", "0.12", "", "-0.5", "dynamic_club"},
        {"minimal_dynamic", "-12", "0.05", "", "-0.5", "minimal_dynamic"},
        {"home_listening_complex", "-14", "0.08", "", "-1.0", "home_listening_complex"},
        {"ambient_dynamic", "-16", "0.03", "", "-1.0", "ambient_dynamic"},
    };
    for (const Row& r : rows) {
        const Json& p = PRESETS().at(r.name);
        EXPECT_EQ(numfmt::plain(p["target_lufs"]), r.target) << r.name;
        EXPECT_EQ(numfmt::plain(p["saturation_drive"]), r.drive) << r.name;
        EXPECT_EQ(eq_text(p["eq"]), r.eq) << r.name;
        EXPECT_EQ(numfmt::plain(p["ceiling"]), r.ceiling) << r.name;
        // The bucket is a JSON string, so it is compared directly, without number formatting.
        EXPECT_EQ(p["bucket"], r.bucket) << r.name;
    }
}

TEST(GenrePresets, StageObjectsAndSwitchedOffStages) {
    const Json& club = PRESETS().at("club");
    // dump() fixes key order and number form too: moving "boost_db" before "cut_hz", or storing
    // 150 instead of 150.0, fails although the values are equal.
    EXPECT_EQ(club["transient_shape"].dump(), R"({"cut_hz":150.0,"boost_db":4.0,"fast_ms":3.0,"slow_ms":80.0})");
    EXPECT_EQ(club["sub_shelf"].dump(), R"({"freq":70.0,"gain_db":2.5})");
    EXPECT_EQ(club["presence_bell"].dump(), R"({"freq":4000.0,"gain_db":1.5,"q":1.0})");
    // From here the gains are compared as numbers, so only the value counts, not how it prints.
    EXPECT_EQ(PRESETS().at("loud_club")["presence_bell"]["gain_db"], 1.2);
    EXPECT_EQ(PRESETS().at("dynamic_club")["presence_bell"]["gain_db"], 1.0);
    EXPECT_EQ(PRESETS().at("home_listening_complex")["presence_bell"]["gain_db"], 0.8);
    for (const char* name : {"minimal_dynamic", "ambient_dynamic"})
        for (const char* stage : {"presence_bell", "mid_body_bell", "high_shelf"}) {
            // Presence is asserted before the value is read, since [] doesn't report a missing key
            // and null must mean a stage listed but switched off.
            ASSERT_TRUE(PRESETS().at(name).contains(stage)) << name << " " << stage;
            EXPECT_TRUE(PRESETS().at(name)[stage].is_null()) << name << " " << stage;
        }
    // An absent key is a different state from null: "house" doesn't mention this stage at all.
    EXPECT_FALSE(PRESETS().at("house").contains("presence_bell"));
}

TEST(GenrePresets, LookupIgnoresCaseAndKnowsNoOtherNames) {
    const std::pair<const char*, const char*> found[] = {
        {"House", "house"}, {"TECHNO", "techno"}, {"dNb", "dnb"}, {"Loud_Club", "loud_club"}};
    for (const auto& [name, key] : found) {
        const auto p = get_preset(name);
        // Stops the test on a failed lookup, because dereferencing an empty optional below would
        // be undefined.
        ASSERT_TRUE(p.has_value()) << name;
        EXPECT_EQ(*p, PRESETS().at(key)) << name;
    }
    // Only case is forgiven: a leading space, a space in place of the underscore, or an extra
    // letter as in "houses" finds nothing, and neither does the empty name.
    for (const char* name : {"auto", "off", "", "houses", "loud club", " house"})
        EXPECT_FALSE(get_preset(name).has_value()) << "'" << name << "'";
}

}  // namespace
}  // namespace velmora::presets
