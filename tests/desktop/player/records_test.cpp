// The records' JSON forms and the reading of the `mastered` argument.
#include "player/records.hpp"

#include "player/state.hpp"

#include <gtest/gtest.h>

namespace {

namespace player = corvane_lib::player;
using corvane_shell::Json;

// Success and failure are both reduced to one string, so a single comparison checks the chosen
// variant, the path and the exact error wording.
TEST(PlayerRecords, MasteredSourceReading) {
    struct Case {
        const char* json;
        const char* expected;  ///< "memory", "path:<p>" or the error text
    };
    // Objects may carry extra keys, but arrays are held to their exact length. The tag is not
    // counted in the reported length: ["path"] has length 0 and ["path","/a","/b"] has length 2.
    // Tags are case-sensitive, so "Path" is unknown.
    const Case cases[] = {
        {R"({"type":"memory"})", "memory"},
        {R"({"type":"memory","path":"/x","extra":1})", "memory"},
        {R"(["memory"])", "memory"},
        {R"({"type":"path","path":"/m/a.wav","more":true})", "path:/m/a.wav"},
        {R"(["path","/m/b.wav"])", "path:/m/b.wav"},
        {R"({"type":"Path","path":"/x"})", "unknown variant `Path`, expected `memory` or `path`"},
        {R"({"path":"/x"})", "missing field `type`"},
        {R"({"type":"path"})", "missing field `path`"},
        {R"({"type":"path","path":3})", "invalid type: the integer `3`, expected a string"},
        {R"({"type":1})", "invalid type: the integer `1`, expected variant identifier"},
        {R"([])", "missing field `type`"},
        {R"(["path"])", "invalid length 0, expected struct variant MasteredSource::Path with 1 element"},
        {R"(["path","/a","/b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["memory","/a"])", "invalid length 1, expected 0 elements in sequence"},
        {R"("memory")", "invalid type: the string \"memory\", expected internally tagged enum MasteredSource"},
        {R"(true)", "invalid type: the boolean `true`, expected internally tagged enum MasteredSource"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = player::read_mastered_source(Json::parse(c.json));
        std::string got;
        // A string in the result is the error text. The branches below rely on the result
        // otherwise holding a MasteredSource, because s is dereferenced without a null check.
        if (auto* e = std::get_if<std::string>(&r))
            got = *e;
        else if (auto* s = std::get_if<player::MasteredSource>(&r); std::holds_alternative<player::MasteredMemory>(*s))
            got = "memory";
        else
            got = "path:" + std::get<player::MasteredPath>(*s).path;
        EXPECT_EQ(got, c.expected);
    }
}

// The dumped text is compared, not parsed values, so a reordered key or a null left out fails the
// test.
TEST(PlayerRecords, LoadAndSwapResultsKeepTheirKeyOrderAndNulls) {
    player::LoadResult only_b;
    only_b.duration_b = 1.5;
    only_b.sample_rate = 48000;
    only_b.peaks_b = std::vector<float>{0.1f, 0.0f, 1.0f};
    only_b.error_a = "open failed: No such file or directory";
    EXPECT_EQ(only_b.to_json().dump(),
              R"({"duration_a":null,"duration_b":1.5,"sample_rate":48000,"peaks_a":null,"peaks_b":[0.1,0.0,1.0],)"
              R"("error_a":"open failed: No such file or directory","error_b":null})");
    // With both lanes missing there is still a result, carrying one error per lane and null for
    // everything else.
    player::LoadResult neither;
    neither.error_a = "a";
    neither.error_b = "no mastered audio in memory";
    EXPECT_EQ(
        neither.to_json().dump(),
        R"({"duration_a":null,"duration_b":null,"sample_rate":null,"peaks_a":null,"peaks_b":null,"error_a":"a","error_b":"no mastered audio in memory"})");
    // An empty peak list is written as [], which stays distinct from the null of a lane that has
    // no peaks.
    player::SwapResult swap{2.0, std::vector<float>{}};
    EXPECT_EQ(swap.to_json().dump(), R"({"duration":2.0,"peaks":[]})");
    player::DeviceFellBack fell{std::nullopt, "boom"};
    EXPECT_EQ(fell.to_json().dump(), R"({"device":null,"error":"boom"})");
}

TEST(PlayerRecords, PeaksAreWrittenInTheirShortest32BitForm) {
    // The values include the largest float below 1 and the largest finite float, where a digit too
    // few would read back as another number.
    for (float f : {0.1f, 0.3f, 1e-8f, 0.99999994f, 3.4028235e38f}) {
        Json j = player::float_json(f);
        EXPECT_EQ(static_cast<float>(std::stod(j.dump())), f);
        // Widening 0.1f to double would print 0.10000000149011612, 19 characters, so this bound
        // catches a float written with double precision.
        EXPECT_LE(j.dump().size(), 16u) << j.dump();
    }
    EXPECT_EQ(player::float_json(0.1f).dump(), "0.1");
    // JSON has no infinity, so null stands in for it.
    EXPECT_TRUE(player::float_json(std::numeric_limits<float>::infinity()).is_null());
}

// The same lanes and device objects are changed step by step, so each snapshot also depends on the
// fields set before it.
TEST(PlayerRecords, StatusSnapshotNeverGoesNegative) {
    player::LaneControl lanes;
    player::DeviceCell device;
    EXPECT_EQ(player::player_status_snapshot(lanes, device).to_json().dump(),
              R"({"position_secs":0.0,"playing":false,"lane":"b","device_id":null})");
    lanes.stream_rate = 48000;
    // Fewer frames than one buffer: 100 - 480 would be negative, and the position must stop at 0.
    lanes.frame = 100;
    lanes.buffer_frames = 480;
    EXPECT_EQ(player::player_status_snapshot(lanes, device).position_secs, 0.0);
    // The buffer is taken off before dividing by the rate: (24480 - 480) / 48000 = 0.5 s.
    lanes.frame = 24480;
    lanes.selected = 0;
    lanes.playing = true;
    device.name = "Speakers";
    EXPECT_EQ(player::player_status_snapshot(lanes, device).to_json().dump(),
              R"({"position_secs":0.5,"playing":true,"lane":"a","device_id":"Speakers"})");
}

}  // namespace
