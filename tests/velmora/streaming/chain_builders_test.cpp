// The builders that turn a `proposed` chain into streaming processors: refusals, order,
// skipped stages and how keys are read.

#include "velmora/streaming/chain.hpp"
#include "velmora/streaming/processors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Processors are reached through pointers to a common type, so their reported names serve to
// compare kind and order.
std::vector<std::string> names(const StreamingChain& chain) {
    std::vector<std::string> out;
    for (const auto& p : chain) out.emplace_back(p->name());
    return out;
}

// What counts as set differs by key. For DC offset removal and the noise gate any value but null
// does, even 0, while `false` turns click repair off. With both click repair and a noise gate
// present, click repair is the one named.
TEST(TechnicalChain, RefusesWholeFileStagesWhenSet) {
    const struct {
        const char* proposed;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {R"({"dc_offset_removal": true})", "whole-file DC offset removal"},
        {R"({"dc_offset_removal": 0})", "whole-file DC offset removal"},
        {R"({"click_repair": {"threshold": 3}})", "click repair"},
        {R"({"noise_gate_floor": 0})", "spectral noise gating"},
        {R"({"noise_gate_floor": -60, "click_repair": true})", "click repair"},
        {R"({"noise_gate_floor": null, "click_repair": false, "dc_offset_removal": null})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed);
        try {
            make_technical_chain(Json::parse(c.proposed), "digital", 44100, 2);
            // Reached only if nothing was thrown, so a row that expects a refusal fails here.
            EXPECT_EQ(c.refusal, nullptr);
        } catch (const StreamingUnsupportedError& e) {
            // Has to end the test on failure, because the concatenation below would otherwise read
            // a null pointer.
            ASSERT_NE(c.refusal, nullptr);
            EXPECT_EQ(std::string(e.what()), std::string("streaming mastering does not support ") + c.refusal +
                                                 " yet; refusing before render output");
        }
    }
}

// The stages have a fixed order: high-pass, mono bass, DC block. The same input is reused with
// another mode and channel count, so each change in the list comes from that one argument.
TEST(TechnicalChain, BuildsHighpassMonoBassAndDcBlockInOrder) {
    const Json p = Json::parse(R"({"highpass_freq": 30, "mono_bass_hz": 100, "dc_blocking": true})");
    EXPECT_THAT(names(make_technical_chain(p, "vinyl", 44100, 2)),
                ElementsAre("StatefulBiquad", "StatefulMonoBass", "StatefulDCBlock"));
    // The high-pass only in vinyl mode; no mono bass for mono; a null chain is empty.
    EXPECT_THAT(names(make_technical_chain(p, "digital", 44100, 2)),
                ElementsAre("StatefulMonoBass", "StatefulDCBlock"));
    EXPECT_THAT(names(make_technical_chain(p, "vinyl", 44100, 1)), ElementsAre("StatefulBiquad", "StatefulDCBlock"));
    EXPECT_THAT(names(make_technical_chain(nullptr, "digital", 44100, 1)), ElementsAre());
}

// A chain as the proposer writes it, with every stage present.
const char* kFullChain = R"({
  "haas": {"bypass": true},
  "pultec": {"enabled": true},
  "transient_shape": {"boost_db": 2.0},
  "saturation_drive": 0.2,
  "density_push": {"enabled": true},
  "parallel_mid_blend": true,
  "eq": [{"freq": 300, "gain_db": -2}, {"freq": 2500, "gain_db": -1.5, "q": 2}],
  "sub_shelf": {"freq": 60, "gain_db": 1},
  "high_shelf": {"freq": 9000, "gain_db": 1},
  "hat_shelf_cut": {"freq": 12000, "gain_db": -1},
  "mid_body_bell": {"freq": 400, "gain_db": 1},
  "presence_bell": {"freq": 3500, "gain_db": 1},
  "hat_deesser": {"freq": 9000},
  "compression": {"threshold_db": -20, "ratio": 2},
  "stereo_width": 1.1,
  "finish": {"warmth": 0.3}
})";

// The seven biquads are the two `eq` bands plus the two shelves, the hat cut and the two bells.
// They share one name, so this checks their number and place but not their order among themselves.
// Skipped stages are listed under display names that can differ from the keys:
// `parallel_mid_blend` appears as "parallel_mid_saturation", and Haas is listed although bypassed.
TEST(MusicalChain, OrdersStagesAndReportsSkippedOnes) {
    std::vector<std::string> skipped;
    const StreamingChain chain = make_musical_chain(Json::parse(kFullChain), 44100, 2, skipped);
    EXPECT_THAT(names(chain),
                ElementsAreArray({"StatefulTransientShaper", "StatefulBiquad", "StatefulBiquad", "StatefulBiquad",
                                  "StatefulBiquad", "StatefulBiquad", "StatefulBiquad", "StatefulBiquad",
                                  "StatefulDeEsser", "StatefulCompressor", "StatefulStereoWidth", "StatefulFinish"}));
    EXPECT_THAT(skipped, ElementsAre("Haas", "Pultec LF", "saturation", "density_push", "parallel_mid_saturation"));
}

// Covers the values that mean "off", which vary by key: an empty object turns compression off but
// still counts as a Haas stage. The mono row uses a width of 0.5, not 1.0, so the channel count
// alone explains the empty chain.
TEST(MusicalChain, ReadsEachKeyAsDocumented) {
    const struct {
        const char* proposed;
        std::size_t channels;
        std::vector<std::string> chain;
        std::vector<std::string> skipped;
    } cases[] = {
        {R"({})", 2, {}, {}},
        {R"(null)", 2, {}, {}},
        // A disabled Pultec is nothing; a Haas object is skipped whatever its bypass.
        {R"({"pultec": {"enabled": false}, "haas": {}})", 2, {}, {"Haas"}},
        {R"({"haas": null, "saturation_drive": 0, "density_push": null, "parallel_mid_blend": 0})", 2, {}, {}},
        // compression: true, an object, or nothing for false, null and {}.
        {R"({"compression": true})", 2, {"StatefulCompressor"}, {}},
        {R"({"compression": false})", 2, {}, {}},
        {R"({"compression": {}})", 2, {}, {}},
        // Width: not for mono, not at 1.0.
        {R"({"stereo_width": 0.5})", 1, {}, {}},
        {R"({"stereo_width": 1.0})", 2, {}, {}},
        // finish must be an object to run.
        {R"({"finish": null})", 2, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed);
        // A new list for each row, so names reported for one chain cannot show up in the next.
        std::vector<std::string> skipped;
        EXPECT_EQ(names(make_musical_chain(Json::parse(c.proposed), 44100, c.channels, skipped)), c.chain);
        EXPECT_EQ(skipped, c.skipped);
    }
}

// Only the failure is pinned, not its type. Null is no general way to leave a stage out: `haas`
// accepts it, `stereo_width` does not. The saturation value is read and must be a number even
// though that stage would only be skipped.
TEST(MusicalChain, ValuesOfTheWrongKindFailWhileBuilding) {
    const char* bad[] = {
        R"({"compression": {"ratio": 2, "lookahead_ms": 5}})",  // not a compressor parameter
        R"({"eq": [{"freq": null, "gain_db": -2}]})",
        R"({"eq": [{"gain_db": -2}]})",
        R"({"eq": {"freq": 100}})",
        R"({"saturation_drive": "hot"})",
        R"({"stereo_width": null})",
        R"({"hat_deesser": true})",
    };
    for (const char* p : bad) {
        std::vector<std::string> skipped;
        EXPECT_ANY_THROW(make_musical_chain(Json::parse(p), 44100, 2, skipped)) << p;
    }
}

// `compression: true` compresses like an explicit 1.5:1 from -14 dB with the defaults.
TEST(MusicalChain, CompressionTrueIsTheDocumentedSetting) {
    std::vector<std::string> skipped;
    StreamingChain a = make_musical_chain(Json::parse(R"({"compression": true})"), 44100, 2, skipped);
    StreamingChain b = make_musical_chain(
        Json::parse(R"({"compression": {"threshold_db": -14, "ratio": 1.5, "attack_ms": 1, "release_ms": 100,
                                        "knee_db": 6, "sc_hpf_hz": 80, "pd_factor": 1.5, "makeup_db": null}})"),
        44100, 2, skipped);
    AudioBuffer x(3000, 2);
    // The sine peaks at 0.8, about -1.9 dB and well above the -14 dB threshold, so the compressors
    // have work to do. A quiet signal could pass both alike and hide a different setting.
    for (std::size_t f = 0; f < x.frames(); ++f) x(f, 0) = x(f, 1) = 0.8 * std::sin(0.05 * static_cast<double>(f));
    // Samples are compared exactly, which holds only if both settings are identical and both
    // compressors start fresh. Each chain has one stage, so index 0 is the compressor.
    EXPECT_EQ(a[0]->process(x).samples(), b[0]->process(x).samples());
}

}  // namespace
}  // namespace velmora
