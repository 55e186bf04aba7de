/*
 * Checks how measured values become a mastering chain, held as JSON. Single rules for compression
 * and density are called directly, while the other rules are read out of the result of
 * propose_chain. That result passes through bucket gates, then the final-mix overlay, then the
 * clipped-source rule, and the changes they make are logged as texts in _applied_gates.
 * apply_style runs afterwards on the finished chain and can loosen what a gate set. Many
 * expectations compare dump() output, because the difference between an integer and a float, such
 * as -14 and -14.0, is part of the result.
 */
#include "velmora/analysis/proposal.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace velmora::analyzer;
using velmora::FloatBuffer;
using velmora::Json;
using velmora::classifier::GenreDetection;
using velmora::final_mix::FinalMixSignal;

// The loudness of a silent track; the rules have to turn it into finite settings.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// Just the bucket name varies between tests, so differences in the gated chain come from that name
// and not from the scores.
GenreDetection bucket(const std::string& name) {
    GenreDetection d;
    d.bucket = name;
    d.confidence = 0.5;
    d.second_choice = "loud_club";
    d.score_margin = 0.5;
    return d;
}

// A balanced stereo track at -14 LUFS that triggers no rule of its own.
ProposalInputs typical() {
    // Fields not set here keep their defaults, including the target loudness, which the tests
    // below see as -8.0.
    ProposalInputs in;
    in.spectral = {0.1, 0.2, 0.35, 0.15, 0.1};
    in.lra = 6.0;
    in.lufs = -14.0;
    in.crest = 12.0;
    in.stereo_correlation = 0.5;
    return in;
}

// Returns the texts in the order the changes were applied, so the comparisons below also check
// that order.
std::vector<std::string> gates(const Json& chain) { return chain["_applied_gates"].get<std::vector<std::string>>(); }

// The rows fit a threshold of loudness plus 6, held between -24 and -8: -20 gives -14, while -12
// would give -6 and stops at -8. The ratio grows with the loudness range and the two times shrink
// as the crest rises.
TEST(Proposal, Compression) {
    struct Case {
        double lra, lufs, crest;
        double threshold, ratio, attack, release;
    };
    // Crest 11 lies halfway between the rows for 8 and 14, and so do its times: attack 2.0 between
    // 3.0 and 1.0, release 175 between 250 and 100. Silence lands on the lowest threshold.
    const Case cases[] = {
        {6.0, -12.0, 11.0, -8.0, 1.35, 2.0, 175.0},    {10.0, -20.0, 16.0, -14.0, 1.85, 0.83, 86.7},
        {20.0, -30.0, 25.0, -24.0, 3.0, 0.5, 60.0},    {0.0, -14.0, 7.9, -8.0, 1.2, 10.0, 250.0},
        {4.0, -14.0, 8.0, -8.0, 1.2, 3.0, 250.0},  // attack steps from 10.0 to 3.0 at 8 dB
        {12.0, NEG_INF, 14.0, -24.0, 2.2, 1.0, 100.0},
    };
    for (const auto& c : cases) {
        const Json comp = propose_compression(c.lra, c.lufs, c.crest);
        EXPECT_EQ(comp["threshold_db"], c.threshold) << c.lra;
        EXPECT_EQ(comp["ratio"], c.ratio) << c.lra;
        EXPECT_EQ(comp["attack_ms"], c.attack) << c.lra;
        EXPECT_EQ(comp["release_ms"], c.release) << c.lra;
    }
    // Pins the key order and the fixed fields; makeup_db is present as null, not left out.
    EXPECT_EQ(
        propose_compression(6.0, -12.0, 11.0).dump(),
        R"({"threshold_db":-8.0,"ratio":1.35,"attack_ms":2.0,"release_ms":175.0,"knee_db":6.0,"pd_factor":1.5,"makeup_db":null})");
}

TEST(Proposal, DensityPush) {
    struct Case {
        double lufs, crest;
        bool enabled;
        double density, drive;
    };
    // The rows fit a density that moves 0.03 per LU, from 0.17 at -16 to 0.2 at -15, held between
    // 0.15 and 0.35. The push switches on strictly below -15, so the row at -15 is off. Density
    // and drive are filled in even when it is off.
    const Case cases[] = {
        {-14.0, 12.0, false, 0.23, 0.9}, {-16.0, 9.0, true, 0.17, 0.7},  {-20.0, 15.0, true, 0.15, 1.2},
        {-5.0, 12.0, false, 0.35, 0.9},  {-15.0, 30.0, false, 0.2, 2.0}, {NEG_INF, 0.0, true, 0.15, 0.5},
    };
    for (const auto& c : cases) {
        // Called alone, the rule gives a ceiling of -0.3; inside a full chain that value is
        // replaced by the ceiling of the chain.
        const Json d = propose_density_push(c.lufs, c.crest);
        EXPECT_EQ(
            d.dump(),
            Json({{"enabled", c.enabled}, {"density", c.density}, {"drive_db", c.drive}, {"ceiling_db", -0.3}}).dump())
            << c.lufs << " " << c.crest;
    }
}

TEST(Proposal, SaturationDrive) {
    struct Case {
        double lufs, crest, drive;
    };
    // Quieter tracks get more drive, up to 0.3. The two silent rows show that the crest still
    // matters there: crest 5 reaches the top, while crest 0 drops to the lowest value, 0.02.
    const Case cases[] = {{-14.0, 12.0, 0.095}, {-20.0, 15.0, 0.174}, {-9.0, 12.0, 0.05},
                          {-30.0, 20.0, 0.3},   {NEG_INF, 5.0, 0.3},  {NEG_INF, 0.0, 0.02}};
    for (const auto& c : cases) {
        auto in = typical();
        in.lufs = c.lufs;
        in.crest = c.crest;
        // No genre bucket is set, so no gate caps the drive and the rule's own value shows.
        EXPECT_EQ(propose_chain(in)["saturation_drive"], c.drive) << c.lufs << " " << c.crest;
    }
}

TEST(Proposal, SilentStereoTrackAsStreamed) {
    ProposalInputs in;
    // Uses the real detector instead of a hand-written list, so the two steps are tested together
    // on silent input.
    in.problems = detect_problems(FloatBuffer(0, 2), {0.0, 0.0}, 48000.0, "digital", {}, -96.0);
    in.spectral = {};
    in.lra = 0.0;
    in.lufs = NEG_INF;
    in.crest = 0.0;
    in.stereo_correlation = 1.0;
    in.channels = 2;
    // No bucket and no final mix, so neither gates nor overlay may touch the chain:
    // _applied_bucket is null and _applied_gates is an empty list.
    in.genre_detection = GenreDetection::undetected();
    in.final_mix = FinalMixSignal{false, 0.0, "unavailable on streaming analysis route"};
    const Json chain = propose_chain(in);
    // The whole text is compared so that key order, nulls and number types are fixed: mono_bass_hz
    // is the integer 120, while the shelf frequency is the float 9500.0. Adding or moving a chain
    // key means updating this string.
    EXPECT_EQ(
        chain.dump(),
        R"({"dc_offset_removal":false,"highpass_freq":null,"click_repair":false,"noise_gate_floor":null,"eq":[],)"
        R"("transient_shape":null,"sub_shelf":null,"mid_body_bell":null,"high_shelf":{"freq":9500.0,"gain_db":1.5},)"
        R"("presence_bell":null,"hat_deesser":null,"hat_shelf_cut":null,"saturation_drive":0.02,)"
        R"("saturation_type":"transistor","parallel_mid_blend":true,)"
        R"("compression":{"threshold_db":-24.0,"ratio":1.2,"attack_ms":10.0,"release_ms":250.0,"knee_db":6.0,)"
        R"("pd_factor":1.5,"makeup_db":null},"lra":0.0,"target_lufs":-8.0,"mono_bass_hz":120,"stereo_width":1.1,)"
        R"("density_push":{"enabled":true,"density":0.15,"drive_db":0.5,"ceiling_db":-0.5},)"
        R"("finish":{"bypass":false,"body_db":1.9,"body_bypass":false,"presence_db":0.0,"presence_bypass":false,)"
        R"("air_db":3.0,"air_bypass":false,"warmth":0.2,"warmth_bypass":false,"width":0.5,"width_bypass":false},)"
        R"("haas":{"bypass":false,"mode":"side_comb","delay_ms":8.0,"depth":0.12},)"
        R"("pultec":{"enabled":true,"bypass":false,"boost_db":3.0,"cut_db":0.0,"boost_freq_hz":60.0,)"
        R"("cut_freq_hz":60.0,"boost_bandwidth":0.5,"cut_bandwidth":0.5,"resonance_boost_db":0.0},)"
        R"("ceiling":-0.5,"_applied_bucket":null,"_applied_gates":[]})");

    // Neutral and unknown styles leave it alone.
    EXPECT_EQ(apply_style(chain, "neutral", false), chain);
    EXPECT_EQ(apply_style(chain, "loud", false), chain);
}

TEST(Proposal, MonoAndVinyl) {
    auto mono = typical();
    mono.channels = 1;
    mono.stereo_correlation = 1.0;
    Json chain = propose_chain(mono);
    // The haas stage works on a channel pair, so one channel bypasses it.
    EXPECT_EQ(chain["haas"]["bypass"], true);
    EXPECT_EQ(chain["stereo_width"], 1.1);
    EXPECT_EQ(chain["finish"]["width_bypass"], false);  // the Finish width takes mono

    // Stereo keeps both pair stages; more channels switch them off (they refuse such audio).
    for (const int channels : {2, 3, 4, 5}) {
        auto many = typical();
        many.channels = channels;
        many.stereo_correlation = 1.0;
        chain = propose_chain(many);
        EXPECT_EQ(chain["haas"]["bypass"], channels != 2) << channels;
        EXPECT_EQ(chain["finish"]["width_bypass"], channels != 2) << channels;
        // Just the width stage is switched off for more than two channels; the rest of the finish
        // section keeps running.
        EXPECT_EQ(chain["finish"]["bypass"], false) << channels;
    }

    auto vinyl = typical();
    vinyl.mode = "vinyl";
    vinyl.stereo_correlation = 1.0;
    vinyl.spectral = {0.25, 0.3, 0.12, 0.1, 0.05};  // thin mids, dull presence
    chain = propose_chain(vinyl);
    // Compared as text because a numeric comparison would treat 28 and 28.0 as equal.
    EXPECT_EQ(chain["highpass_freq"].dump(), "28");
    EXPECT_EQ(chain["click_repair"], true);
    // Vinyl mode bypasses the haas stage as well, even though the channels are fully correlated.
    EXPECT_EQ(chain["haas"]["bypass"], true);
    EXPECT_EQ(chain["mid_body_bell"].dump(), R"({"freq":800.0,"gain_db":1.2,"q":0.7})");
    EXPECT_EQ(chain["presence_bell"].dump(), R"({"freq":4000.0,"gain_db":1.1,"q":1.0})");

    // The same shares in digital mode propose neither bell.
    vinyl.mode = "digital";
    // Same input with just the mode changed, so the mode alone accounts for the missing bells and
    // highpass.
    chain = propose_chain(vinyl);
    EXPECT_TRUE(chain["mid_body_bell"].is_null());
    EXPECT_TRUE(chain["presence_bell"].is_null());
    EXPECT_TRUE(chain["highpass_freq"].is_null());
}

TEST(Proposal, ResonanceNotchesAndDeesser) {
    auto in = typical();
    in.problems = {{"harshness", "warning", "Resonance: 3.2 kHz (+9.0 dB)"}};
    // The notch frequency comes from this list; the problem's detail text is rounded to 3.2 kHz
    // and could not give 3178.4.
    in.harshness_peaks = {{3178.4, 9.0}};
    Json chain = propose_chain(in);
    // A notch cuts half the peak's height, at most 4 dB: 9.0 would give 4.5 and is held at 4.0.
    EXPECT_EQ(chain["eq"].dump(), R"([{"freq":3178.4,"gain_db":-4.0,"q":8.0}])");
    // The de-esser is centred on the first peak, the same frequency as the notch.
    EXPECT_EQ(
        chain["hat_deesser"].dump(),
        R"({"freq":3178.4,"q":3.0,"threshold_db":-9.5,"max_reduction_db":1.2,"attack_ms":2.0,"release_ms":70.0})");
    EXPECT_EQ(chain["hat_shelf_cut"].dump(), R"({"freq":9500.0,"gain_db":-0.5})");

    // Three peaks: two notches. No peaks: one broad integer-frequency cut; mids add 800 Hz.
    in.harshness_peaks = {{3178.4, 7.0}, {5045.4, 6.5}, {2002.3, 6.1}};
    // Half of 7.0 is 3.5; half of 6.5 is 3.25, which rounds to 3.2. The third peak gets no notch.
    EXPECT_EQ(propose_chain(in)["eq"].dump(),
              R"([{"freq":3178.4,"gain_db":-3.5,"q":8.0},{"freq":5045.4,"gain_db":-3.2,"q":8.0}])");
    // The harshness problem stays in the list while its peaks are gone, which selects the broad
    // cut.
    in.harshness_peaks.clear();
    in.spectral = {0.05, 0.15, 0.45, 0.008, 0.004};
    chain = propose_chain(in);
    EXPECT_EQ(chain["eq"].dump(), R"([{"freq":3500,"gain_db":-2.0,"q":1.4},{"freq":800,"gain_db":-1.5,"q":0.8}])");
    // A high shelf of 1.2 dB or more raises the de-esser's reduction.
    EXPECT_EQ(chain["high_shelf"]["gain_db"], 1.3);
    EXPECT_EQ(chain["hat_deesser"]["max_reduction_db"], 1.5);
    // Without a peak the de-esser falls back to 3500 as a float, while the broad cut above holds
    // it as an integer.
    EXPECT_EQ(chain["hat_deesser"]["freq"].dump(), "3500.0");
    EXPECT_TRUE(chain["hat_shelf_cut"].is_null());
}

TEST(Proposal, ExplicitTargetIsKept) {
    auto in = typical();
    in.target_lufs = -14.0;
    // This bucket has a target of its own, the integer -14. The dump "-14.0" below shows that the
    // caller's value was kept and not replaced by an equal one.
    in.genre_detection = bucket("home_listening_complex");
    in.final_mix = FinalMixSignal{true, 0.85, "x"};
    const Json chain = propose_chain(in);
    EXPECT_EQ(chain["target_lufs"].dump(), "-14.0");
    // An explicit target protects just the loudness: the stricter ceiling still applies, and the
    // density push follows it.
    EXPECT_EQ(chain["ceiling"], -1.0);
    EXPECT_EQ(chain["density_push"]["ceiling_db"], -1.0);
    for (const char* style : {"gentle", "aggressive"}) {
        // The last argument tells the style that the target is explicit. Without it, gentle would
        // raise -14 to -11.0 and relax the ceiling too.
        const Json styled = apply_style(chain, style, true);
        EXPECT_EQ(styled["target_lufs"].dump(), "-14.0") << style;
        EXPECT_EQ(styled["ceiling"], -1.0) << style;
    }
    // The reference loudness follows the target: ref -14 at -14 LUFS gives drive 0.05.
    auto plain = typical();
    plain.target_lufs = -14.0;
    // The same track with the default target of -8.0 gets 0.095, so a quieter target asks for less
    // drive.
    EXPECT_EQ(propose_chain(plain)["saturation_drive"], 0.05);
}

// A cap leaves a text only when it changes a value. At -30 LUFS the density is already 0.15, under
// the loud_club cap of 0.2, so the list stays empty.
TEST(Proposal, BucketGates) {
    struct Case {
        const char* bucket;
        double lufs, crest;
        // Kept as text to tell a gate's integer, such as -10, from the default float -8.0.
        const char* target;  // dump of target_lufs
        double ceiling;
        // In the order the gates are applied, which the comparison checks too.
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        // -8.0 is not above -7: no target text; only the density cap bites.
        {"loud_club", -14.0, 12.0, "-8.0", -0.5, {"density_push.density\u21900.2"}},
        {"loud_club", -5.0, 12.0, "-8.0", -0.5, {"density_push.density\u21900.2"}},
        {"loud_club", -30.0, 12.0, "-8.0", -0.5, {}},
        {"dynamic_club", -14.0, 12.0, "-10", -0.5, {"density_push.density\u21900.12", "target_lufs\u2190-10"}},
        {"home_listening_complex",
         -14.0,
         12.0,
         "-14",
         -1.0,
         {"density_push.density\u21900.08", "target_lufs\u2190-14"}},
        {"minimal_dynamic",
         -8.0,
         12.0,
         "-12",
         -0.5,
         {"density_push.density\u21900.06", "target_lufs\u2190-12", "presence_bell=disabled", "mid_body_bell=disabled",
          "high_shelf=disabled"}},
        {"ambient_dynamic",
         -30.0,
         20.0,
         "-16",
         -1.0,
         {"saturation_drive\u21900.04", "density_push.density\u21900.0", "density_push=disabled",
          "target_lufs\u2190-16", "compression=disabled", "presence_bell=disabled", "mid_body_bell=disabled",
          "high_shelf=disabled"}},
    };
    for (const auto& c : cases) {
        auto in = typical();
        in.lufs = c.lufs;
        in.crest = c.crest;
        in.genre_detection = bucket(c.bucket);
        const Json chain = propose_chain(in);
        EXPECT_EQ(chain["target_lufs"].dump(), c.target) << c.bucket;
        EXPECT_EQ(chain["ceiling"], c.ceiling) << c.bucket;
        EXPECT_EQ(gates(chain), c.texts) << c.bucket;
        // The bucket name is recorded only if at least one gate changed something; a detected
        // bucket without effect leaves null.
        EXPECT_EQ(chain["_applied_bucket"], c.texts.empty() ? Json(nullptr) : Json(c.bucket)) << c.bucket;
    }

    // Width and ratio caps print the gate's own value.
    auto wide = typical();
    wide.stereo_correlation = 1.0;  // width 1.1
    wide.lra = 12.0;                // ratio 2.2
    wide.genre_detection = bucket("home_listening_complex");
    const auto texts = gates(propose_chain(wide));
    // The texts show the cap and not the old value: width 1.1 becomes 1.0 and ratio 2.2 becomes
    // 1.5.
    EXPECT_EQ(texts, (std::vector<std::string>{"density_push.density\u21900.08", "target_lufs\u2190-14",
                                               "stereo_width\u21901.0", "compression.ratio\u21901.5"}));

    // A bucket without gates, and "unknown", change nothing.
    auto [same, none] = apply_bucket_gates(propose_chain(typical()), "polka", false);
    // An unlisted bucket name is no error; it just yields no texts.
    EXPECT_TRUE(none.empty());
    auto unknown = typical();
    unknown.genre_detection = GenreDetection::undetected();
    EXPECT_EQ(propose_chain(unknown), propose_chain(typical()));
}

TEST(Proposal, FinalMixOverlayAndClippedSource) {
    auto in = typical();
    in.lufs = -30.0;
    in.crest = 20.0;  // drive 0.3, density on
    in.final_mix = FinalMixSignal{true, 0.85, "crest"};
    Json chain = propose_chain(in);
    // The suffix marks overlay changes, so they can be told apart from gate changes in the shared
    // list.
    EXPECT_EQ(gates(chain),
              (std::vector<std::string>{"saturation_drive\u21900.08 (final-mix)", "compression=disabled (final-mix)",
                                        "density_push=disabled (final-mix)", "target_lufs\u2190-13.0 (final-mix)"}));
    // Stays null although the list has entries, because the overlay is not a bucket.
    EXPECT_TRUE(chain["_applied_bucket"].is_null());
    EXPECT_EQ(chain["ceiling"], -1.0);

    // Clipped source with the ambient bucket: gate texts, then overlay texts, then the clip text.
    in.genre_detection = bucket("ambient_dynamic");
    in.problems = {{"clipped_source", "warning", "x"}};
    chain = propose_chain(in);
    const auto texts = gates(chain);
    // Eight gate texts plus the clip text. The overlay is still active but adds none: the drive of
    // 0.04 is under its 0.08, compression and density push are already off, and -16 is below its
    // -13. The check also guards the indexing that follows.
    ASSERT_EQ(texts.size(), 9u);
    EXPECT_EQ(texts.front(), "saturation_drive\u21900.04");
    EXPECT_EQ(texts[7], "high_shelf=disabled");
    EXPECT_EQ(texts.back(), "saturation=disabled (clipped source)");
    // A clipped source forces the drive to zero, below the 0.02 that even silence gets.
    EXPECT_EQ(chain["saturation_drive"], 0.0);
    EXPECT_EQ(chain["_applied_bucket"], "ambient_dynamic");

    // Not a final mix: nothing changes.
    auto [same, none] = apply_final_mix_overlay(chain, FinalMixSignal{false, 0.8, "rough"}, false);
    EXPECT_EQ(same, chain);
    EXPECT_TRUE(none.empty());
}

TEST(Proposal, Styles) {
    // gentle after the ambient gate lowered the target to -16: raised to -11.0.
    auto in = typical();
    in.genre_detection = bucket("ambient_dynamic");
    Json chain = apply_style(propose_chain(in), "gentle", false);
    EXPECT_EQ(chain["target_lufs"].dump(), "-11.0");
    // Raising the target also brings the ceiling back from the bucket's -1.0 to -0.5, and the
    // density push has to follow.
    EXPECT_EQ(chain["ceiling"], -0.5);
    EXPECT_EQ(chain["density_push"]["ceiling_db"], -0.5);
    // A disabled compressor is stored as false, not null, and gentle does not bring it back.
    EXPECT_EQ(chain["compression"], false);
    EXPECT_EQ(chain["density_push"]["enabled"], false);
    EXPECT_EQ(chain["saturation_drive"], 0.02);  // round(0.04 * 0.5, 3)

    // gentle leaves a louder target and halves the drive; the density keeps its values.
    Json base = propose_chain(typical());
    chain = apply_style(base, "gentle", false);
    // Already louder than -11.0, so gentle leaves it alone; it raises quiet targets but lowers
    // none.
    EXPECT_EQ(chain["target_lufs"].dump(), "-8.0");
    EXPECT_EQ(chain["saturation_drive"], 0.048);  // round(0.095 * 0.5, 3): stored just above the tie
    EXPECT_EQ(chain["density_push"]["density"], base["density_push"]["density"]);

    // aggressive with the loud_club gate: the capped drive 0.25 becomes min(0.375, 0.3).
    in = typical();
    in.lufs = -30.0;
    in.crest = 20.0;
    in.genre_detection = bucket("loud_club");
    Json gated = propose_chain(in);
    // The ungated drive would be 0.3, as in the overlay test, so the 0.25 shows that the gate
    // acted before the style.
    EXPECT_EQ(gated["saturation_drive"], 0.25);
    EXPECT_EQ(gated["density_push"]["enabled"], true);
    chain = apply_style(gated, "aggressive", false);
    EXPECT_EQ(chain["saturation_drive"], 0.3);
    EXPECT_EQ(chain["density_push"]["density"], 0.21);  // round(0.15 * 1.4, 2)
    EXPECT_EQ(chain["target_lufs"].dump(), "-8.0");
    EXPECT_EQ(chain["ceiling"], -0.5);

    // aggressive re-enables a density push a gate turned off; a louder gated target stays.
    in.genre_detection = bucket("ambient_dynamic");
    chain = apply_style(propose_chain(in), "aggressive", false);
    EXPECT_EQ(chain["density_push"]["enabled"], true);
    // Scaling cannot lift zero: 0.0 * 1.4 is still 0.0, although the push is enabled again.
    EXPECT_EQ(chain["density_push"]["density"], 0.0);
    // Unlike gentle, aggressive keeps the bucket's quiet target, and with it the -1.0 ceiling.
    EXPECT_EQ(chain["target_lufs"].dump(), "-16");
    EXPECT_EQ(chain["ceiling"], -1.0);

    // A drive of 0.0 (clipped source) stays 0.0; density caps at 0.4.
    Json zero = base;
    zero["saturation_drive"] = 0.0;
    zero["density_push"]["density"] = 0.35;
    chain = apply_style(zero, "aggressive", false);
    EXPECT_EQ(chain["saturation_drive"], 0.0);
    // 0.35 * 1.4 is 0.49, so the cap decides.
    EXPECT_EQ(chain["density_push"]["density"], 0.4);
}

// Each row checks one key of the full chain, so a change to another rule does not fail it.
TEST(Proposal, ToneRules) {
    struct Case {
        const char* name;
        SpectralShares s;
        double crest, correlation;
        const char* key;
        const char* want;  // dump of chain[key]
    };
    // Rows for the same key isolate one input where they can: equal shares give tube at crest 14
    // and tape at 15, and kick shaping goes from null at crest 10 to 3.0 dB at 14 and stops at
    // 4.0. An empty sub share is held at 2.5 dB. A pultec that is off stays a complete object with
    // enabled false, while unused shelves and shaping are null.
    const Case cases[] = {
        {"kick shaping",
         {0.1, 0.3, 0.35, 0.15, 0.1},
         14.0,
         0.5,
         "transient_shape",
         R"({"cut_hz":150.0,"boost_db":3.0,"fast_ms":3.0,"slow_ms":80.0})"},
        {"kick shaping capped",
         {0.1, 0.3, 0.35, 0.15, 0.1},
         30.0,
         0.5,
         "transient_shape",
         R"({"cut_hz":150.0,"boost_db":4.0,"fast_ms":3.0,"slow_ms":80.0})"},
        {"no shaping at crest 10", {0.1, 0.3, 0.35, 0.15, 0.1}, 10.0, 0.5, "transient_shape", "null"},
        {"sub shelf", {0.04, 0.3, 0.4, 0.16, 0.1}, 12.0, 0.5, "sub_shelf", R"({"freq":70.0,"gain_db":1.8})"},
        {"sub shelf at most 2.5", {0.0, 0.3, 0.4, 0.2, 0.1}, 12.0, 0.5, "sub_shelf", R"({"freq":70.0,"gain_db":2.5})"},
        {"high shelf floor", {0.1, 0.3, 0.5, 0.07, 0.03}, 12.0, 0.5, "high_shelf", R"({"freq":9500.0,"gain_db":0.5})"},
        {"no high shelf", {0.1, 0.3, 0.49, 0.07, 0.04}, 12.0, 0.5, "high_shelf", "null"},
        {"transistor for hi_mid", {0.1, 0.2, 0.35, 0.25, 0.1}, 12.0, 0.5, "saturation_type", R"("transistor")"},
        {"tube", {0.1, 0.2, 0.35, 0.15, 0.1}, 14.0, 0.5, "saturation_type", R"("tube")"},
        {"console", {0.2, 0.25, 0.3, 0.15, 0.1}, 12.0, 0.5, "saturation_type", R"("console")"},
        {"tape", {0.1, 0.2, 0.35, 0.15, 0.1}, 15.0, 0.5, "saturation_type", R"("tape")"},
        {"narrow for anti-phase", {0.1, 0.2, 0.35, 0.15, 0.1}, 12.0, -0.5, "stereo_width", "0.6"},
        {"slightly narrow", {0.1, 0.2, 0.35, 0.15, 0.1}, 12.0, 0.2, "stereo_width", "0.7"},
        {"slightly wide", {0.1, 0.2, 0.35, 0.15, 0.1}, 12.0, 0.9, "stereo_width", "1.05"},
        {"pultec off",
         {0.1, 0.2, 0.35, 0.15, 0.1},
         12.0,
         0.5,
         "pultec",
         R"({"enabled":false,"bypass":false,"boost_db":0.0,"cut_db":0.0,"boost_freq_hz":60.0,"cut_freq_hz":60.0,)"
         R"("boost_bandwidth":0.5,"cut_bandwidth":0.5,"resonance_boost_db":0.0})"},
    };
    for (const auto& c : cases) {
        auto in = typical();
        in.spectral = c.s;
        in.crest = c.crest;
        in.stereo_correlation = c.correlation;
        EXPECT_EQ(propose_chain(in)[c.key].dump(), c.want) << c.name;
    }
    // A mono-compatibility problem narrows a wide proposal to 0.85.
    auto in = typical();
    // Full correlation alone would give width 1.1, so 0.85 below must come from the problem.
    in.stereo_correlation = 1.0;
    // The details are placeholders, since the rules look at the problem type and do not read the
    // text.
    in.problems = {
        {"mono_compatibility", "warning", "x"}, {"dc_offset", "warning", "y"}, {"surface_noise", "warning", "z"}};
    const Json chain = propose_chain(in);
    EXPECT_EQ(chain["stereo_width"], 0.85);
    EXPECT_EQ(chain["dc_offset_removal"], true);
    // An integer, hence the comparison as text.
    EXPECT_EQ(chain["noise_gate_floor"].dump(), "-48");
}

}  // namespace
