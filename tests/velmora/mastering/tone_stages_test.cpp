// The tone and dynamics stages against their recorded outputs, bit for bit: every case's
// samples, and its progress reports and processing log in order, hash to the values the stages
// gave before their long loops were shared out over the worker pool. The same values with one
// worker: the recorded-output tests (these and the processors' long loops) run again in a child
// with VELMORA_THREADS=1.
//
// The values are in tests/data/recorded_outputs.txt (table ToneStages): per case the whole
// output, its samples alone, and the samples after each stage of the chain (the chain run with
// the stages after it switched off). A changed output names the first stage whose samples
// changed, or says that only the progress reports or the log did. After a change of the maths
// that is meant, `make record-outputs` records them all again.
//
// The tracks are long enough for many of the chunks and stretches the stages work in, and
// their lengths are no multiple of any of them.

#include "velmora/mastering/tone_stages.hpp"

#include "support/bits_hash.hpp"
#include "support/recorded_outputs.hpp"
#include "support/subprocess.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/mastering/fixtures.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velmora {
namespace {

// The proposal the master benchmark uses.
const char* const kTypical = R"j({
    "dc_offset_removal":false,"highpass_freq":null,
    "eq":[{"freq":3500,"gain_db":-2.0,"q":1.4}],
    "transient_shape":{"cut_hz":150.0,"boost_db":3.0,"fast_ms":3.0,"slow_ms":80.0},
    "sub_shelf":null,"mid_body_bell":null,"high_shelf":{"freq":9500.0,"gain_db":0.5},"presence_bell":null,
    "hat_deesser":{"freq":3500.0,"q":3.0,"threshold_db":-12.0,"max_reduction_db":1.2,"attack_ms":2.0,"release_ms":70.0},
    "hat_shelf_cut":null,"saturation_drive":0.2,"saturation_type":"tape","parallel_mid_blend":false,
    "compression":{"threshold_db":-14.0,"ratio":1.8,"attack_ms":2.0,"release_ms":150.0,"knee_db":6.0,"pd_factor":1.5,"makeup_db":null},
    "mono_bass_hz":120,"stereo_width":1.05,
    "density_push":{"enabled":true,"density":0.2,"drive_db":1.2,"ceiling_db":-0.5},
    "finish":{"bypass":false,"body_db":1.0,"body_bypass":false,"presence_db":0.0,"presence_bypass":false,
              "air_db":1.5,"air_bypass":false,"warmth":0.2,"warmth_bypass":false,"width":0.5,"width_bypass":false},
    "haas":{"bypass":true,"mode":"side_comb","delay_ms":8.0,"depth":0.12},
    "pultec":{"enabled":true,"bypass":false,"boost_db":3.0,"cut_db":0.0,"boost_freq_hz":60.0,"cut_freq_hz":60.0,
              "boost_bandwidth":0.5,"cut_bandwidth":0.5,"resonance_boost_db":0.0}})j";

// Every stage on (vinyl mode for the high-pass), the console curve and the parallel blend, the
// compressor without the push.
const char* const kEveryStage = R"j({
    "dc_offset_removal":true,"highpass_freq":28,
    "eq":[{"freq":3500,"gain_db":-2.0,"q":1.4},{"freq":800,"gain_db":-1.5}],
    "sub_shelf":{"freq":60.0,"gain_db":1.5},
    "transient_shape":{"boost_db":3.0},"mid_body_bell":{"freq":800.0,"gain_db":1.5,"q":0.7},
    "high_shelf":{"freq":9500.0,"gain_db":0.5},"presence_bell":{"freq":4000.0,"gain_db":1.2},
    "hat_deesser":{"freq":6000.0,"threshold_db":-30.0,"max_reduction_db":2.0},"hat_shelf_cut":{"freq":9500.0,"gain_db":-0.5},
    "saturation_drive":0.29,"saturation_type":"console","parallel_mid_blend":true,
    "compression":true,"stereo_width":0.8,"finish":{"presence_bypass":true,"warmth":0.25},
    "haas":{"mode":"wide_comb","delay_ms":6.5,"depth":0.3}})j";

// For one channel: the push without the compressor, the tube curve, a Pultec with all three bands.
const char* const kMono = R"j({
    "dc_offset_removal":true,"eq":[{"freq":2000,"gain_db":-3.0,"q":2.0}],
    "transient_shape":{"boost_db":4.0},"hat_deesser":{"freq":5000.0,"threshold_db":-28.0},
    "saturation_drive":0.4,"saturation_type":"tube","parallel_mid_blend":true,
    "density_push":{"enabled":true,"density":0.3,"drive_db":2.0,"ceiling_db":-1.0},
    "finish":{"warmth":0.5,"air_db":2.0},
    "pultec":{"enabled":true,"boost_db":2.0,"cut_db":-1.5,"resonance_boost_db":1.0}})j";

// The chain's stages in their order, each with the keys of the proposal that it reads.
struct Stage {
    const char* name;
    std::vector<const char*> keys;
};
const std::vector<Stage>& chain_stages() {
    static const std::vector<Stage> stages = {
        {"corrections", {"dc_offset_removal", "highpass_freq", "mono_bass_hz"}},
        {"haas", {"haas"}},
        {"low end", {"pultec", "sub_shelf"}},
        {"transients", {"transient_shape"}},
        {"equalisers", {"eq", "mid_body_bell", "high_shelf", "presence_bell", "hat_deesser", "hat_shelf_cut"}},
        {"saturation", {"saturation_drive", "saturation_type", "parallel_mid_blend"}},
        {"dynamics", {"compression", "density_push"}},
        {"stereo width", {"stereo_width"}},
        {"finish", {"finish"}},
    };
    return stages;
}

// `proposal` with the stages after the first `n` switched off: their keys left out, and the
// saturation (on when its key is missing) at no drive.
Json through_stage(const Json& proposal, std::size_t n) {
    Json p = Json::object();
    for (std::size_t i = 0; i < n; ++i)
        for (const char* key : chain_stages()[i].keys)
            if (proposal.contains(key)) p[key] = proposal[key];
    if (!p.contains("saturation_drive")) p["saturation_drive"] = 0.0;
    return p;
}

struct StagesRun {
    std::uint64_t all;      ///< samples, progress reports and log
    std::uint64_t samples;  ///< samples alone
};

// Samples, progress reports and log of the tone stages over `audio` at `rate`.
StagesRun run_hash(const FloatBuffer& source, int rate, const Json& proposed, bool vinyl) {
    testsupport::BitsHash h;
    const ProgressFn progress = [&h](const std::string& stage, std::optional<double> f,
                                     std::optional<std::string> detail) {
        h.add(stage);
        h.add(f ? numfmt::float_repr(*f) : "-");
        h.add(detail ? *detail : "-");
    };
    processors::ChainContext ctx(proposed, vinyl, rate, progress);
    const AudioBuffer out = mastering::run_tone_stages(source.as<double>(), ctx);
    h.add(out);
    h.add(ctx.entries().dump());
    return {h.value(), testsupport::bits_hash(out)};
}

TEST(ToneStages, GiveTheirRecordedOutputs) {
    // Kicks over pink noise, stereo and mono, and at 96 kHz.
    const FloatBuffer stereo = testing::pink_with_kicks(22.5, 2, 0.5);
    const FloatBuffer mono = testing::pink_with_kicks(14.0, 1, 0.6);
    const FloatBuffer hi_rate = testing::pink_with_kicks(11.0, 2, 0.5, 96000);
    const struct {
        const char* name;
        const FloatBuffer& audio;
        int rate;
        const char* proposal;
        bool vinyl;
    } cases[] = {
        {"typical", stereo, 44100, kTypical, false},
        {"every stage", stereo, 44100, kEveryStage, true},
        {"mono", mono, 44100, kMono, false},
        {"typical at 96 kHz", hi_rate, 96000, kTypical, false},
    };
    testsupport::RecordedOutputs recorded("ToneStages");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json proposed = Json::parse(c.proposal);
        for (const auto& item : proposed.items()) {
            const bool staged = std::any_of(chain_stages().begin(), chain_stages().end(), [&](const Stage& s) {
                return std::find(s.keys.begin(), s.keys.end(), item.key()) != s.keys.end();
            });
            ASSERT_TRUE(staged) << item.key() << " belongs to no stage of the list";
        }
        const StagesRun whole = run_hash(c.audio, c.rate, proposed, c.vinyl);
        const std::string name = c.name;
        auto through = [&](std::size_t n) { return run_hash(c.audio, c.rate, through_stage(proposed, n), c.vinyl); };
        if (recorded.recording()) {
            recorded.matches(name, whole.all);
            recorded.matches(name + "/samples", whole.samples);
            for (std::size_t n = 1; n <= chain_stages().size(); ++n)
                recorded.matches(name + "/through " + chain_stages()[n - 1].name, through(n).samples);
            continue;
        }
        if (recorded.matches(name, whole.all)) continue;
        // Which part changed: the first stage whose samples differ, else the reports or the log.
        std::string changed = "only the progress reports or the processing log (the samples are the same)";
        if (!recorded.same(name + "/samples", whole.samples)) {
            changed = "no single stage (the samples after each stage alone are the same)";
            for (std::size_t n = 1; n <= chain_stages().size(); ++n) {
                const std::string stage = chain_stages()[n - 1].name;
                if (!recorded.same(name + "/through " + stage, through(n).samples)) {
                    changed = "the samples after stage \"" + stage + "\"";
                    break;
                }
            }
        }
        ADD_FAILURE() << "ToneStages/" << name << ": the first change is " << changed;
    }
}

// A stage that fails while queued stages wait: the failure is the one the stages one after
// another would meet first, and the progress told is what came before the failing stage. Kicks
// with one sample that is not finite, in the second chunk of the track: the mono bass passes it
// on, and the Pultec refuses its input before it reads its settings.
TEST(ToneStages, AFailingQueuedStageStopsTheRunAfterWhatCameBeforeIt) {
    FloatBuffer kicks = testing::pink_with_kicks(4.0, 2, 0.5);
    kicks(100000, 1) = std::numeric_limits<float>::quiet_NaN();
    const FloatBuffer clean = testing::pink_with_kicks(4.0, 2, 0.5);
    const char* const pultec = R"j({"pultec":{"enabled":true,"boost_db":3.0},"eq":[{"freq":2000,"gain_db":-1.0}]})j";
    const char* const bad_pultec = R"j({"pultec":{"enabled":true,"boost_db":"loud"},"eq":[]})j";
    const struct {
        const char* name;
        const FloatBuffer& audio;
        const char* proposal;
        const char* message;
    } cases[] = {
        {"not finite", kicks, pultec, "audio contains non-finite values"},
        {"not finite and a bad setting", kicks, bad_pultec, "audio contains non-finite values"},
        {"a bad setting", clean, bad_pultec, "boost_db must be a number, got 'loud'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json proposed = Json::parse(c.proposal);
        std::vector<std::string> told;
        const ProgressFn progress = [&told](const std::string& stage, std::optional<double>,
                                            std::optional<std::string> detail) {
            told.push_back(stage + (detail ? "|" + *detail : ""));
        };
        processors::ChainContext ctx(proposed, false, 44100, progress);
        try {
            mastering::run_tone_stages(c.audio.as<double>(), ctx);
            ADD_FAILURE() << "no failure";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(told, std::vector<std::string>{"corrections|Mono bass (120Hz)"});
        ASSERT_EQ(ctx.entries().size(), 1u);
        EXPECT_EQ(ctx.entries()[0]["step"], "Mono bass (120Hz)");
    }
}

TEST(ToneStages, RecordedOutputsAreTheSameWithOneWorker) {
    char self[PATH_MAX] = {};
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    const auto r = testsupport::run_process(
        {self, "--gtest_filter=ToneStages.GiveTheirRecordedOutputs:LongLoops.GiveTheirRecordedOutputs"}, "",
        {{"VELMORA_THREADS", "1"},
         {"GTEST_TOTAL_SHARDS", ""},
         {"GTEST_SHARD_INDEX", ""},
         {"VELMORA_RECORD_OUTPUTS", ""}});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 2 tests"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velmora
