// The full-buffer chain: its processing log and progress texts (the user interface matches
// them), how it reads the chain's keys, its loudness and peak accuracy against libebur128,
// its file naming and its refusals.

#include "velmora/streaming/chain.hpp"

#include "support/subprocess.hpp"
#include "velmora/analysis/loudness.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/dsp/levels.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/mastering/fixtures.hpp"
#include "velmora/mastering/master_track.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numbers>
#include <random>

#ifdef HAVE_EBUR128
#include <ebur128.h>
#endif

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmora::testing::TempDir;

// Progress as "stage", "stage@fraction" and "|detail" texts.
struct Progress {
    // One entry per report, in the order the run sends them, so comparing the whole vector also
    // pins the order of the stages.
    std::vector<std::string> events;
    // The returned function holds a pointer to this object, so the Progress must stay alive and in
    // place until the run that was given it has returned.
    velmora::ProgressFn fn() {
        return [this](const std::string& stage, std::optional<double> f, std::optional<std::string> detail) {
            std::string e = stage;
            if (f) e += "@" + numfmt::float_repr(numfmt::round_to(*f, 4));
            if (detail) e += "|" + *detail;
            events.push_back(e);
        };
    }
};

// Options for a run that leaves nothing on disk: neither the master nor the A/B reference is
// written, and the samples come back in the result instead. Tests of file names, bit depth or
// written peaks build their own options.
MasterOptions in_memory(const velmora::ProgressFn& progress = {}) {
    MasterOptions o;
    o.write_file = false;
    o.write_ab = false;
    o.return_audio = true;
    o.on_progress = progress;
    return o;
}

// The log with the limiter's reduction checked (a number with one decimal) and dropped, so
// the rest compares as text.
std::string log_text(Json log) {
    // The log was taken by value, so erasing keys here leaves the caller's record as it was.
    for (auto& e : log) {
        if (!e.contains("max_reduction_db")) continue;
        const double r = e["max_reduction_db"].get<double>();
        // Exact equality works because a value already rounded to one decimal comes back unchanged
        // when rounded again; an unrounded 1.234 would come back as 1.2 and fail.
        EXPECT_EQ(r, numfmt::round_to(r, 1));
        e.erase("max_reduction_db");
    }
    return log.dump();
}

// A mono signal whose crest is exactly `crest_db`: low-level noise and one peak sized to fit.
FloatBuffer mono_with_crest(double crest_db, double seconds = 3.0) {
    // The default three seconds give 132300 frames. The requested crest has to stay under
    // 10*log10(n), about 51 dB here, or the divisor in the peak formula below is no longer
    // positive. It also has to be above roughly 4.8 dB, the crest of the noise itself, or the
    // added sample would not be the highest one.
    const auto n = static_cast<std::size_t>(seconds * 44100);
    std::vector<double> x(n);
    // The fixed seed gives the same noise on each run, so the printed crest and back-off do not
    // drift.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-0.05, 0.05);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = u(rng);
        // The middle sample is left out of the energy sum because it is about to be replaced by
        // the peak, whose own energy the formula adds separately.
        if (i != n / 2) s += x[i] * x[i];
    }
    const double r = std::pow(10.0, crest_db / 20.0);
    // For 16 dB, r is about 6.31 and r^2 about 39.8. Noise within 0.05 has an RMS near 0.029, so
    // the peak comes out near 0.18, well above the noise.
    x[n / 2] = r * std::sqrt(s / (static_cast<double>(n) - r * r));  // peak^2 = r^2 (s + peak^2) / n
    FloatBuffer b(n, 1);
    for (std::size_t i = 0; i < n; ++i) b(i, 0) = static_cast<float>(x[i]);
    return b;
}

// The base most cases start from: no saturation, a -14 LUFS target and a -1.0 dBTP ceiling.
// Changing a value here changes the expected step and progress texts below, which spell out the
// same numbers.
const char* const kQuietChain = R"j({"saturation_drive":0,"target_lufs":-14,"ceiling":-1.0})j";
// These entries are compared as dumped text, so spacing, key order ("step" before "applied") and
// number formatting all count, not just the values.
const char* const kLimiter = R"j({"step":"Peak limiter (ceiling -1.0 dBTP)","applied":true})j";
const char* const kNoCompression = R"j({"step":"Compression","applied":false,"reason":"Not proposed"})j";
const char* const kNoWidth = R"j({"step":"Stereo width","applied":false,"reason":"Width at 1.0"})j";
const char* const kMonoBass = R"j({"step":"Mono bass (120Hz)","applied":true})j";

// The events of a run with the quiet chain, where only the compression detail and the push line
// vary. The compression stage reports even when it is skipped, and an empty push drops the
// "normalizing" event, as a run with "normalize" off sends none.
std::vector<std::string> usual_progress(const std::string& compression_detail,
                                        const std::string& push = "normalizing|Loudness push to -14.0 LUFS") {
    std::vector<std::string> p = {"reading",
                                  "corrections|Mono bass (120Hz)",
                                  "eq@0.0",
                                  "saturation|Tape saturation 0%",
                                  "compression|" + compression_detail,
                                  "stereo",
                                  "limiting@0.0|Peak limiter (ceiling -1.0 dBTP)",
                                  "limiting@1.0"};
    if (!push.empty()) p.push_back(push);
    p.push_back("writing");
    return p;
}

// Builds the text of a JSON array as a compact dump writes it, with no spaces. The string starts
// as "[", so a size above 1 means an entry is already there and a comma is due.
std::string join(std::initializer_list<std::string> entries) {
    std::string s = "[";
    for (const auto& e : entries) s += (s.size() > 1 ? "," : "") + e;
    return s + "]";
}

// Each case changes a few keys of the quiet chain, runs the whole master and compares the full log
// and the full progress list, so an extra, lost or reordered step fails as surely as a changed
// text. The stereo cases begin with the mono bass entry and the mono ones have none.
TEST(MasterTrack, ProcessingLogAndProgressOfChainVariants) {
    TempDir dir;
    const auto stereo = dir / "stereo.wav";
    const auto mono = dir / "mono.wav";
    const auto peaky = dir / "peaky.wav";
    testing::write_float_wav(stereo, testing::tones(3.0, 2));
    testing::write_float_wav(mono, testing::tones(3.0, 1));
    testing::write_float_wav(peaky, mono_with_crest(16.0));
    const std::string skipped = "Compression skipped (not proposed)";

    // The compression cases separate values that look alike: true runs the compressor at 1.5:1 and
    // -14 dB, while 1, {} and false all log "Not proposed". An explicit null for "haas" still
    // applies it, with side_comb at 8.0 ms. A Pultec that is enabled but bypassed keeps the sub
    // shelf out of the log, and the shelf is logged once "enabled" is false.
    const struct {
        const char* name;
        fs::path source;
        const char* overrides;  // laid over kQuietChain
        // The expected log as dumped text, without the limiter's reduction. In the last case a
        // 16.0 dB crest is 4 dB past 12, which at 0.35 per dB gives the 1.4 dB back-off, and the
        // push line then reads -14 - 1.4 = -15.4 LUFS.
        std::string log;
        std::vector<std::string> progress;
    } cases[] = {
        {"mono input", mono, R"j({"haas":{},"stereo_width":1.3})j",
         join({R"j({"step":"Haas","applied":false,"reason":"Stereo input required"})j", kNoCompression, kNoWidth,
               kLimiter}),
         usual_progress(skipped)},
        {"compression true", stereo, R"j({"compression":true})j",
         join({kMonoBass, R"j({"step":"FET compression 1.5:1 @ -14dB","applied":true})j", kNoWidth, kLimiter}),
         usual_progress("FET compression 1.5:1 @ -14dB")},
        {"compression 1", stereo, R"j({"compression":1})j", join({kMonoBass, kNoCompression, kNoWidth, kLimiter}),
         usual_progress(skipped)},
        {"compression {}", stereo, R"j({"compression":{}})j", join({kMonoBass, kNoCompression, kNoWidth, kLimiter}),
         usual_progress(skipped)},
        {"compression false", stereo, R"j({"compression":false})j",
         join({kMonoBass, kNoCompression, kNoWidth, kLimiter}), usual_progress(skipped)},
        {"compression object", stereo, R"j({"compression":{"ratio":3,"threshold_db":-20.5}})j",
         join({kMonoBass, R"j({"step":"FET compression 3:1 @ -20.5dB","applied":true})j", kNoWidth, kLimiter}),
         usual_progress("FET compression 3:1 @ -20.5dB")},
        {"haas null", stereo, R"j({"haas":null})j",
         join({kMonoBass, R"j({"step":"Haas side_comb 8.0ms","applied":true})j", kNoCompression, kNoWidth, kLimiter}),
         usual_progress(skipped)},
        {"bypassed pultec", stereo,
         R"j({"pultec":{"enabled":true,"bypass":true},"sub_shelf":{"freq":70.0,"gain_db":2.0}})j",
         join({kMonoBass, R"j({"step":"Pultec LF","applied":false,"reason":"Pultec bypassed"})j", kNoCompression,
               kNoWidth, kLimiter}),
         usual_progress(skipped)},
        {"pultec", stereo, R"j({"pultec":{"enabled":true,"boost_db":3.0}})j",
         join(
             {kMonoBass, R"j({"step":"Pultec LF","applied":true,"reason":null})j", kNoCompression, kNoWidth, kLimiter}),
         usual_progress(skipped)},
        {"sub shelf cut", stereo, R"j({"pultec":{"enabled":false},"sub_shelf":{"freq":70.0,"gain_db":-1.5}})j",
         join({kMonoBass, R"j({"step":"Sub shelf +-1.5dB @ 70.0Hz","applied":true})j", kNoCompression, kNoWidth,
               kLimiter}),
         usual_progress(skipped)},
        {"normalize false", stereo, R"j({"normalize":false})j",
         join({kMonoBass, kNoCompression, kNoWidth, R"j({"step":"Normalize (loudness push)","applied":false})j",
               kLimiter}),
         usual_progress(skipped, "")},
        {"finish bypassed", mono, R"j({"finish":{"bypass":true,"body_db":2}})j",
         join({kNoCompression, kNoWidth,
               R"j({"step":"Finish Body +2.0dB","applied":false,"reason":"Finish bypassed"})j",
               R"j({"step":"Finish Presence +0.0dB","applied":false,"reason":"Finish bypassed"})j",
               R"j({"step":"Finish Air +1.8dB","applied":false,"reason":"Finish bypassed"})j",
               R"j({"step":"Finish Warmth 20%","applied":false,"reason":"Finish bypassed"})j",
               R"j({"step":"Finish Width 50%","applied":false,"reason":"Finish bypassed"})j", kLimiter}),
         usual_progress(skipped)},
        {"post-chain crest 16 dB", peaky, "{}",
         join({kNoCompression, kNoWidth,
               R"j({"step":"Adaptive LUFS target (1.4dB back-off, post-crest 16.0dB)","applied":true})j", kLimiter}),
         usual_progress(skipped, "normalizing|Loudness push to -15.4 LUFS")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed afresh for each case, so the overrides of one case do not leak into the next.
        Json proposed = Json::parse(kQuietChain);
        const Json overrides = Json::parse(c.overrides);
        // An override replaces the whole value of a top-level key and does not merge into nested
        // objects. It can set a key to null but cannot remove one.
        for (const auto& [k, v] : overrides.items()) proposed[k] = v;
        Progress progress;
        const MasterResult r = master_track(c.source, testing::report_with(proposed), in_memory(progress.fn()));
        EXPECT_EQ(log_text(r.record["processing_log"]), c.log);
        EXPECT_EQ(progress.events, c.progress);
    }
}

// Flags in log and diagnostic lines read "True"/"False", on both routes, wherever a setting
// the user can edit is printed as received.
TEST(MasterTrack, FlagsInLogAndDiagnosticLinesAreWrittenTrueOrFalse) {
    TempDir dir;
    const auto stereo = dir / "stereo.wav";
    testing::write_float_wav(stereo, testing::tones(1.0, 2));
    // Each case puts a boolean where the engine prints a setting. With "ratio" true the threshold
    // is not given, and the line shows the -18.0 dB used for a compression object, unlike the -14
    // dB of a bare "compression": true.
    const struct {
        const char* overrides;  // laid over kQuietChain
        const char* line;       // in the diagnostic lines, the processing log or the progress
    } cases[] = {
        {R"j({"pultec":{"enabled":true}})j", "[sidecar] single-track: Pultec ENABLED (bypass=False)\n"},
        {R"j({"pultec":{"enabled":true,"bypass":true}})j", "[sidecar] single-track: Pultec ENABLED (bypass=True)\n"},
        {R"j({"finish":{}})j", "[sidecar] single-track: Finish ENABLED (bypass=False)\n"},
        {R"j({"finish":{"bypass":true}})j", "[sidecar] single-track: Finish ENABLED (bypass=True)\n"},
        {R"j({"compression":{"ratio":true}})j", "FET compression True:1 @ -18.0dB"},
        {R"j({"compression":{"ratio":2,"threshold_db":false}})j", "FET compression 2:1 @ FalsedB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overrides);
        Json proposed = Json::parse(kQuietChain);
        const Json overrides = Json::parse(c.overrides);
        for (const auto& [k, v] : overrides.items()) proposed[k] = v;
        Progress progress;
        ::testing::internal::CaptureStderr();
        const MasterResult r = master_track(stereo, testing::report_with(proposed), in_memory(progress.fn()));
        // The captured diagnostics, the dumped log and the progress texts are gathered in one
        // string, so a single search finds the line whichever of the three it appears in.
        std::string seen = ::testing::internal::GetCapturedStderr();
        seen += r.record["processing_log"].dump();
        for (const auto& e : progress.events) seen += e + "\n";
        EXPECT_THAT(seen, HasSubstr(c.line));
        // The lowercase forms are looked for only after "=" or a space. The dumped log rightly
        // holds "applied":true, where the word follows a colon, and must not trip this check.
        EXPECT_THAT(seen, ::testing::Not(::testing::AnyOf(HasSubstr("=true"), HasSubstr("=false"), HasSubstr(" true:"),
                                                          HasSubstr(" false"))));
    }
    // The same word serves as the JSON literal and, through its first letter, selects the expected
    // "True" or "False".
    for (const char* bypass : {"false", "true"}) {
        std::vector<std::string> skipped;
        ::testing::internal::CaptureStderr();
        // Only the line written to stderr while the chain is built matters here, so the chain
        // itself is dropped.
        make_musical_chain(Json::parse(std::string(R"j({"finish":{"bypass":)j") + bypass + "}}"), 44100, 2, skipped);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  std::string("[sidecar] streaming chain: StatefulFinish ENABLED (bypass=") +
                      (bypass[0] == 't' ? "True" : "False") + ")\n");
    }
}

// Every stage on, in vinyl mode: each step text, the corrections detail, one "eq" event per
// entry and the density push's own fractions between its two reports.
TEST(MasterTrack, EveryStageOnInOrder) {
    TempDir dir;
    const auto source = dir / "full.wav";
    // Kicks over pink noise give the transient shaper, compressor and density push material to
    // work on, and two channels let the stereo steps run.
    testing::write_float_wav(source, testing::pink_with_kicks(3.0, 2, 0.3));
    // The report is written out in full because its mode is "vinyl". Whole numbers and decimals
    // are mixed on purpose of the texts: 28 prints as "28Hz" while 800.0 prints as "800.0Hz", and
    // a ceiling of -1 reads "-1 dBTP".
    const Json report = {{"mode", "vinyl"}, {"proposed", Json::parse(R"j({
        "dc_offset_removal":true,"highpass_freq":28,"eq":[{"freq":3500,"gain_db":-2.0,"q":1.4},{"freq":800,"gain_db":-1.5}],
        "transient_shape":{"boost_db":3.0},"mid_body_bell":{"freq":800.0,"gain_db":1.5,"q":0.7},
        "high_shelf":{"freq":9500.0,"gain_db":0.5},"presence_bell":{"freq":4000.0,"gain_db":1.2},
        "hat_deesser":{"freq":3500.0,"max_reduction_db":1.2},"hat_shelf_cut":{"freq":9500.0,"gain_db":-0.5},
        "saturation_drive":0.29,"saturation_type":"tube","parallel_mid_blend":true,
        "compression":{"threshold_db":-16.0,"ratio":2.5},"density_push":{"enabled":true,"density":0.15,"drive_db":1.5},
        "stereo_width":0.8,"finish":{"presence_bypass":true,"warmth":0.25},"haas":{"bypass":true},
        "normalize":false,"ceiling":-1})j")}};
    Progress progress;
    const MasterResult r = master_track(source, report, in_memory(progress.fn()));
    std::vector<std::string> steps;
    for (const auto& e : r.record["processing_log"]) steps.push_back(e["step"].get<std::string>());
    // The drive of 0.29 is logged as 28%: in doubles 0.29 * 100 is 28.999999999999996, and the
    // percentage is cut down to a whole number, not rounded. The density of 0.15 gives exactly 15.
    EXPECT_EQ(steps, (std::vector<std::string>{"DC offset removal",
                                               "High-pass 28Hz",
                                               "Mono bass (120Hz)",
                                               "Haas",
                                               "Kick transient shape (+3.0dB <150.0Hz)",
                                               "Parametric cut -2.0dB @ 3500Hz",
                                               "Parametric cut -1.5dB @ 800Hz",
                                               "Mid body bell +1.5dB @ 800.0Hz",
                                               "High shelf +0.5dB @ 9500.0Hz",
                                               "Presence bell +1.2dB @ 4000.0Hz",
                                               "Hat de-esser (3500.0Hz, max 1.2dB)",
                                               "Hat shelf -0.5dB @ 9500.0Hz",
                                               "Tube saturation 28%",
                                               "Parallel mid-range blend",
                                               "FET compression 2.5:1 @ -16.0dB",
                                               "Density push (wet 15%, drive 1.5 dB)",
                                               "Stereo width 0.80",
                                               "Finish Body +1.0dB",
                                               "Finish Presence +0.0dB",
                                               "Finish Air +1.8dB",
                                               "Finish Warmth 25%",
                                               "Finish Width 50%",
                                               "Normalize (loudness push)",
                                               "Peak limiter (ceiling -1 dBTP)"}));
    const Json& log = r.record["processing_log"];
    // A stage that is configured but bypassed still gets its log entry, with "applied" false and
    // the reason, so the positions used here count such entries too.
    EXPECT_EQ(log[3].dump(), R"j({"step":"Haas","applied":false,"reason":"Configured but bypassed"})j");
    // One Finish stage switched off by its own key reads "Stage bypassed", where a bypass of the
    // whole Finish gives "Finish bypassed" on each of its entries.
    EXPECT_EQ(log[18].dump(), R"j({"step":"Finish Presence +0.0dB","applied":false,"reason":"Stage bypassed"})j");
    // The eq fractions are entries done out of the two in "eq", so 0.5 and then 1.0; the bells,
    // shelves and de-esser send no event of their own. The density push appears twice at 0.0 and
    // twice at 1.0 because its inner fractions run over the same range as the reports around them.
    // With "normalize" off there is no "normalizing" event.
    EXPECT_EQ(progress.events,
              (std::vector<std::string>{"reading", "corrections|DC offset removal, High-pass 28Hz, Mono bass (120Hz)",
                                        "eq@0.0", "eq@0.5|Parametric cut -2.0dB @ 3500Hz",
                                        "eq@1.0|Parametric cut -1.5dB @ 800Hz", "saturation|Tube saturation 28%",
                                        "compression|FET compression 2.5:1 @ -16.0dB",
                                        "density_push@0.0|Density push (wet 15%, drive 1.5 dB)", "density_push@0.0",
                                        "density_push@0.95", "density_push@1.0", "density_push@1.0", "stereo",
                                        "limiting@0.0|Peak limiter (ceiling -1 dBTP)", "limiting@1.0", "writing"}));
}

// A key of the wrong kind must stop the run with a message that names the key, but only if the run
// reads that key. Null is not the same as absent: "eq" and "stereo_width" refuse it here, while
// "finish" and "compression" accept it.
TEST(MasterTrack, ValuesOfTheWrongKindFailTheRun) {
    TempDir dir;
    const auto stereo = dir / "stereo.wav";
    const auto mono = dir / "mono.wav";
    testing::write_float_wav(stereo, testing::tones(1.5, 2));
    testing::write_float_wav(mono, testing::tones(1.5, 1));
    const struct {
        const char* overrides;
        fs::path source;
        // Matched as a part of the error text, so the wording around it may change. A null
        // "saturation_type" fails even at the base drive of 0, so its kind is checked whether or
        // not there is any saturation.
        const char* message;  // empty: the run succeeds
    } cases[] = {
        {R"j({"eq":null})j", stereo, "eq must be a list"},
        {R"j({"eq":[{"freq":1000}]})j", stereo, "gain_db must be a number, got null"},
        {R"j({"finish":false})j", stereo, "finish must be an object or null"},
        {R"j({"haas":1})j", stereo, "haas must be an object"},
        {R"j({"haas":{"delay_ms":30}})j", stereo, "delay_ms must be between 1 and 20"},
        {R"j({"density_push":true})j", stereo, "density_push must be an object"},
        {R"j({"saturation_drive":null})j", stereo, "saturation_drive must be a number, got null"},
        {R"j({"saturation_drive":0.1,"saturation_type":"fuzz"})j", stereo, "fuzz"},
        {R"j({"saturation_type":null})j", stereo, "saturation_type must be a string"},
        {R"j({"stereo_width":null})j", stereo, "stereo_width must be a number, got null"},
        {R"j({"mono_bass_hz":null})j", stereo, "mono_bass_hz must be a number, got null"},
        {R"j({"target_lufs":null})j", stereo, "target_lufs must be a number, got null"},
        {R"j({"ceiling":"loud"})j", stereo, "ceiling must be a number, got 'loud'"},
        {R"j({"sub_shelf":{"gain_db":1.0}})j", stereo, "freq must be a number, got null"},
        // Keys that mono input or a disabled push never read.
        {R"j({"stereo_width":null,"mono_bass_hz":null})j", mono, ""},
        {R"j({"target_lufs":null,"normalize":false})j", stereo, ""},
        {R"j({"saturation_drive":false,"haas":false,"finish":null,"compression":null})j", stereo, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overrides);
        Json proposed = Json::parse(kQuietChain);
        const Json overrides = Json::parse(c.overrides);
        for (const auto& [k, v] : overrides.items()) proposed[k] = v;
        // Stays empty when nothing is thrown, which is how the cases that should succeed are told
        // apart below.
        std::string error;
        try {
            master_track(c.source, testing::report_with(proposed), in_memory());
        } catch (const std::exception& e) {
            error = e.what();
        }
        // The two outcomes need separate checks: a search for the empty string matches any text,
        // so an unexpected error would pass unnoticed.
        if (std::string(c.message).empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_THAT(error, HasSubstr(c.message));
    }
}

TEST(MasterTrack, CrestBackOff) {
    const struct {
        double crest, backoff;
        const char* printed;
    } cases[] = {{0.0, 0.0, "0.0"},  {12.0, 0.0, "0.0"}, {12.2, 0.07, "0.1"}, {15.0, 1.05, "1.0"},
                 {16.0, 1.4, "1.4"}, {20.0, 2.0, "2.0"}, {40.0, 2.0, "2.0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crest);
        EXPECT_NEAR(crest_backoff_db(c.crest), c.backoff, 1e-9);
        // The printed form is checked as well because it is what the log shows: 12.2 dB of crest
        // gives 0.07, which prints as 0.1.
        EXPECT_EQ(numfmt::fixed(crest_backoff_db(c.crest), 1), c.printed);  // 15 dB lands just under 1.05
    }
    // A constant signal has its peak equal to its RMS, so its crest is 0 dB.
    AudioBuffer square(100, 2, 0.5);
    EXPECT_NEAR(post_chain_crest_db(square), 0.0, 1e-12);
    EXPECT_EQ(post_chain_crest_db(AudioBuffer(100, 2)), 0.0);  // silence: no crest
}

// The push's budget grows with the crest past its floor, and stops the push where the limiter
// has taken it: a model master whose limiter keeps a fifth of each dB past -14 LUFS.
TEST(MasterTrack, PushStopsOnTheBudgetItsCrestAllows) {
    // The budget is 3 LU up to a crest of 18 dB and grows by one LU per dB after that, so 21.8
    // gives 3 + 3.8 = 6.8. A crest that is not a number falls back to 3.
    const struct {
        double crest, budget;
    } budgets[] = {{0.0, 3.0}, {14.0, 3.0}, {18.0, 3.0}, {19.0, 4.0}, {21.8, 6.8}, {std::nan(""), 3.0}};
    for (const auto& b : budgets) EXPECT_NEAR(push_budget_lu(b.crest), b.budget, 1e-9) << b.crest;

    for (const double budget : {3.0, 6.8}) {
        SCOPED_TRACE(budget);
        // The only state of the model: the boost callback adds to it and the loudness callback
        // reads it, so each round of the push sees the effect of the one before.
        double gain = 0.0;
        // The model starts at -24 LUFS and follows the gain one for one up to -14. Past that, 20
        // dB of gain puts -4 in and -14 + 10 * 0.2 = -12 out, so the limiter has taken 8 dB.
        const auto limited = [&] {
            const double in = -24.0 + gain;
            return in <= -14.0 ? in : -14.0 + (in + 14.0) * 0.2;
        };
        // Reaching -9 in this model would need an input of +11, with 20 dB taken by the limiter.
        // Both budgets are far below that, so the budget ends the push and not the target.
        push_toward_target(-9.0, budget, limited, [&](double step) { gain += step; });
        // What went in less what came out is the limiter's share, 0.8 of each dB past -14. The 3.0
        // budget is used up at an input of -10.25, where the output is -13.25.
        const double taken = (-24.0 + gain) - limited();
        // The round that reaches the budget keeps its boost: past it by less than one round's.
        EXPECT_GE(taken, budget);
        // One round adds at most PUSH_MAX_BOOST_DB, and the limiter takes 0.8 of it at most, which
        // bounds how far a single round can overshoot.
        EXPECT_LT(taken, budget + PUSH_MAX_BOOST_DB * 0.8);
        EXPECT_LT(limited(), -9.0);
    }
}

#ifdef HAVE_EBUR128
// Loudness and true peak of interleaved float samples by libebur128.
std::pair<double, double> ebur128_measure(const std::vector<float>& samples, unsigned channels, unsigned rate) {
    // Integrated loudness and true peak are separate modes in libebur128, and each query below
    // works only if its mode was asked for here.
    ebur128_state* st = ebur128_init(channels, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    // The library counts frames, not samples, hence the division by the channel count.
    ebur128_add_frames_float(st, samples.data(), samples.size() / channels);
    double lufs = 0.0, peak = 0.0;
    ebur128_loudness_global(st, &lufs);
    for (unsigned c = 0; c < channels; ++c) {
        double p = 0.0;
        ebur128_true_peak(st, c, &p);
        // The true peak is reported per channel, so the highest one stands for the file. It is a
        // linear value, and callers convert it to dB before comparing with a ceiling.
        peak = std::max(peak, p);
    }
    ebur128_destroy(&st);
    return {lufs, peak};
}

TEST(MasterTrack, LandsOnTheTargetWithTheTruePeakAtTheCeiling) {
    TempDir dir;
    const auto source = dir / "track.wav";
    FloatBuffer track = testing::pink_with_kicks(60.0, 2, 1.0);
    // Scale to -20 LUFS by the independent meter.
    const double measured = ebur128_measure(track.samples(), 2, 44100).first;
    // The gain is the distance to -20 LUFS in dB: a track measured at -17 is scaled by 10^(-3/20),
    // about 0.71.
    for (float& s : track.samples()) s = static_cast<float>(s * std::pow(10.0, (-20.0 - measured) / 20.0));
    testing::write_float_wav(source, track);

    // No compressor or density push: the kicks' peaks are left for the limiter to hold.
    const Json proposed = Json::parse(R"j({"eq":[{"freq":3500,"gain_db":-1.5,"q":1.4}],"saturation_drive":0.12,
        "stereo_width":1.05,"finish":{},"target_lufs":-12.0,"ceiling":-0.5})j");
    Progress progress;
    const MasterResult r = master_track(source, testing::report_with(proposed), in_memory(progress.fn()));
    const Json& rec = r.record;
    // The engine's own reading of the source has to agree with the level that libebur128 was used
    // to set.
    EXPECT_NEAR(rec["original_lufs"].get<double>(), -20.0, 0.1);

    // The push target is printed with one decimal; the back-off is whatever the crest asked for.
    double target = -12.0;
    for (const auto& e : rec["processing_log"]) {
        const std::string step = e["step"];
        // The prefix is 22 characters long, so the rest starts with the number, and stod stops at
        // the "dB" after it. An entry of "1.4dB back-off" moves the target from -12 to -13.4; with
        // no such entry it stays at -12.
        if (step.rfind("Adaptive LUFS target (", 0) == 0) target -= std::stod(step.substr(22));
    }
    EXPECT_NEAR(rec["mastered_lufs"].get<double>(), target, 0.1);

    // The external meter takes floats, so the returned samples are narrowed before they are
    // measured.
    std::vector<float> wire(r.audio->samples().size());
    for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<float>(r.audio->samples()[i]);
    const auto [lufs, tp] = ebur128_measure(wire, 2, 44100);
    EXPECT_NEAR(lufs, rec["mastered_lufs"].get<double>(), 0.1);

    const double ceiling = std::pow(10.0, -0.5 / 20.0);
    // The limiter aims exactly at the ceiling; its last bits may land either side of it.
    EXPECT_LE(rec["mastered_peak"].get<double>(), ceiling * (1.0 + 1e-9));
    // The recorded peak must be that of the samples handed back, measured with the engine's own
    // meter, and not a figure from an earlier stage.
    EXPECT_DOUBLE_EQ(rec["mastered_peak"].get<double>(), measure_true_peak(*r.audio, 44100));
    // Another meter interpolates between samples in its own way, so this check allows a small
    // distance on either side of the ceiling.
    EXPECT_NEAR(linear_to_db(tp), -0.5, 0.15);
    EXPECT_EQ(rec["channels"], 2);
    // The chain keeps the length of the track: whatever delay its filters or limiter have, no
    // frames are added or lost.
    EXPECT_EQ(r.audio->frames(), track.frames());
}
// The written master's true peak on libebur128's meter stays at or below the ceiling, also for
// material whose peaks between the samples the engine's own 4x interpolation misses: a
// clipped full-band signal and a sine near the Nyquist frequency. Loudness lands as before.
TEST(MasterTrack, WrittenMasterIsAtOrBelowTheCeilingOnAnIndependentTruePeakMeter) {
    const int rate = 44100;
    const std::size_t frames = 20 * rate;
    // Takes the buffer by value, so the clipped noise can be faded for two of the cases from the
    // same original.
    auto faded = [&](FloatBuffer b) {
        // 50 ms fades: the file's ends are not hard steps.
        const std::size_t ramp = rate / 20;
        // Both ends are scaled in one pass, with frame f mirrored by frames - 1 - f. The gain
        // starts at 0, so the first and the last frame are silent, and the ramp of 2205 frames
        // ends just short of 1.
        for (std::size_t f = 0; f < ramp; ++f)
            for (std::size_t c = 0; c < b.channels(); ++c) {
                const float g = static_cast<float>(f) / static_cast<float>(ramp);
                b(f, c) *= g;
                b(frames - 1 - f, c) *= g;
            }
        return b;
    };
    std::mt19937 rng(3);
    std::normal_distribution<double> gauss(0.0, 0.7);
    FloatBuffer clipped(frames, 2);
    // With a deviation of 0.7, about 15% of the samples fall outside the range and are clamped to
    // full scale, which leaves many flat tops whose true peaks lie between samples.
    for (float& s : clipped.samples()) s = static_cast<float>(std::clamp(gauss(rng), -1.0, 1.0));
    FloatBuffer sine(frames, 2);
    // At 0.45 cycles per sample, 19845 Hz here, there are only about 2.2 samples in a cycle, so
    // the samples seldom sit on the crests. The second channel is shifted by 0.4 radians, so the
    // two are sampled at different points of the wave.
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < 2; ++c)
            sine(f, c) =
                static_cast<float>(0.9 * std::sin(2.0 * std::numbers::pi * 0.45 * static_cast<double>(f) + 0.4 * c));
    // Loudness targets above what the material reaches under the ceiling: the push drives it
    // into the limiter.
    const struct {
        const char* name;
        FloatBuffer audio;
        double ceiling_db;
        double target_lufs;
    } cases[] = {{"clipped full-band noise", faded(clipped), -0.5, -3.0},
                 {"sine at 0.45 of the rate", faded(sine), -1.0, 5.0},
                 {"clipped noise, ceiling -0.1", faded(clipped), -0.1, -3.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto source = dir / "track.wav";
        testing::write_float_wav(source, c.audio, rate);
        Json proposed = Json::parse(R"j({"saturation_drive":0})j");
        proposed["ceiling"] = c.ceiling_db;
        proposed["target_lufs"] = c.target_lufs;
        MasterOptions o;
        o.output_dir = dir / "out";
        o.write_ab = false;
        o.bit_depth = 24;
        const MasterResult r = master_track(source, testing::report_with(proposed), o);
        // The peak is measured on the file read back, so whatever happens after the limiter, down
        // to the 24-bit rounding, counts toward the ceiling.
        const auto [written, written_rate] = read_audio(r.record["output_path"].get<std::string>());
        ASSERT_EQ(written_rate, rate);
        const auto [lufs, tp] = ebur128_measure(written.samples(), 2, rate);
        // No tolerance here: the written file has to be at or under the ceiling on the other
        // meter.
        EXPECT_LE(linear_to_db(tp), c.ceiling_db) << r.record.dump();
        EXPECT_GT(linear_to_db(tp), c.ceiling_db - 1.0) << r.record.dump();  // limited to the ceiling, not far under it
        // The limiter's entry: the last one that reports a reduction (a missed target adds its
        // own entry after it).
        const Json& log = r.record["processing_log"];
        const auto limiter =
            std::find_if(log.rbegin(), log.rend(), [](const Json& e) { return e.contains("max_reduction_db"); });
        // Must stop the test, since the next check dereferences the iterator.
        ASSERT_NE(limiter, log.rend());
        // A reduction above zero shows that the push did drive the material into the limiter, so
        // the peak check was put to work.
        EXPECT_GT((*limiter)["max_reduction_db"].get<double>(), 0.0);
        EXPECT_NEAR(lufs, r.record["mastered_lufs"].get<double>(), 0.1);
    }
}
#endif

// The float copy the engine puts on the wire: the final samples rounded one by one, handed to
// the caller's hook (with the rate) before the master returns, and the same record.
TEST(MasterTrack, FloatCopyIsTheFinalSamplesRoundedAndReachesTheHook) {
    TempDir dir;
    const auto source = dir / "song.wav";
    testing::write_float_wav(source, testing::pink_with_kicks(4.0, 2, 0.5));
    const Json report = testing::report_with(Json::parse(kQuietChain));
    // The reference run, without the float copy. The comparisons below are exact, so they rely on
    // two runs over the same source giving bit-identical samples.
    const MasterResult plain = master_track(source, report, in_memory());
    MasterOptions o = in_memory();
    o.return_float_audio = true;
    int calls = 0, seen_rate = 0;
    std::vector<float> seen;
    // The hook gets a reference, so the samples are copied out for comparison after the run. The
    // counter shows that it is called once, not once per block.
    o.on_float_audio = [&](const FloatBuffer& rounded, int rate) {
        ++calls;
        seen_rate = rate;
        seen = rounded.samples();
    };
    const MasterResult r = master_track(source, report, o);
    ASSERT_TRUE(r.float_audio.has_value());
    const FloatBuffer expected = plain.audio->as<float>();
    EXPECT_EQ(r.float_audio->channels(), 2u);
    EXPECT_TRUE(r.float_audio->samples() == expected.samples());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen_rate, 44100);
    EXPECT_TRUE(seen == expected.samples());
    // Asking for the float copy must leave no trace in the record.
    EXPECT_EQ(r.record.dump(), plain.record.dump());
    // The copy is made on request only; a plain run leaves it empty.
    EXPECT_FALSE(plain.float_audio.has_value());
}

TEST(MasterTrack, SilenceStaysSilentWithoutLoudness) {
    TempDir dir;
    const auto source = dir / "silence.wav";
    testing::write_float_wav(source, FloatBuffer(44100 * 2, 2));
    MasterOptions o;
    o.output_dir = dir / "out";
    o.bit_depth = 24;  // undithered, so silence stays exact
    Progress progress;
    o.on_progress = progress.fn();
    const MasterResult r = master_track(source, testing::report_with(Json::parse(kQuietChain)), o);
    // Silence has no integrated loudness, as no block passes the meter's gate, so the record holds
    // null and not a very low number.
    EXPECT_TRUE(r.record["original_lufs"].is_null());
    EXPECT_TRUE(r.record["mastered_lufs"].is_null());
    // The limiter's entry closes the log, and with nothing to hold its reduction is exactly 0.0.
    EXPECT_EQ(r.record["processing_log"].back()["max_reduction_db"], 0.0);
    // This run writes its files, so the A/B reference is the last stage to report, after the
    // "writing" that ends the in-memory runs.
    EXPECT_EQ(progress.events.back(), "ab_reference");
    // The A/B reference of a silent master is the source unchanged.
    const auto [ab, rate] = read_audio(dir / "out" / "silence__ref_ab.wav");
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(measure_sample_peak(ab), 0.0);
}

TEST(MasterTrack, WritesMasterAndLevelMatchedReference) {
    TempDir dir;
    const auto source = dir / "song.wav";
    testing::write_float_wav(source, testing::tones(4.0, 2));  // low crest: the matched reference does not clip
    const Json report = testing::report_with(Json::parse(R"j({"saturation_drive":0.1,"target_lufs":-14})j"));
    MasterOptions o;
    // Neither folder exists yet, so the run has to create the whole path.
    o.output_dir = dir / "out" / "nested";
    o.bit_depth = 24;

    const MasterResult first = master_track(source, report, o);
    EXPECT_EQ(first.record["output_path"], (dir / "out" / "nested" / "song__mastered.wav").string());
    // The samples are returned only when asked for; these options leave that off.
    EXPECT_FALSE(first.audio);
    // libsndfile expects the format field to be zero when a file is opened for reading, and fills
    // the structure in on opening.
    SF_INFO info{};
    SNDFILE* f = sf_open(first.record["output_path"].get<std::string>().c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);

    // The reference sits at the master's loudness.
    const auto [ab, rate] = read_audio(dir / "out" / "nested" / "song__ref_ab.wav");
    // The reference is measured from its file, so a gain error or clipping on the way to disk
    // would show here.
    const double ab_lufs = loudness::measure_loudness(ab, rate).integrated_lufs;
    EXPECT_NEAR(ab_lufs, first.record["mastered_lufs"].get<double>(), 0.05);

    // Existing names get the next free version; with overwrite the plain stem is replaced.
    const MasterResult second = master_track(source, report, o);
    // Same options again: the master and its reference both move on to _v2, and the first pair
    // stays in place.
    EXPECT_EQ(second.record["output_path"], (o.output_dir.value() / "song__mastered_v2.wav").string());
    EXPECT_TRUE(fs::exists(o.output_dir.value() / "song__ref_ab_v2.wav"));
    // Overwriting also changes the naming: the master takes the plain stem and the reference a
    // single underscore. The output folder is not the source's, so song.wav there is a different
    // file from the source.
    o.overwrite = true;
    const MasterResult third = master_track(source, report, o);
    EXPECT_EQ(third.record["output_path"], (o.output_dir.value() / "song.wav").string());
    EXPECT_TRUE(fs::exists(o.output_dir.value() / "song_ref_ab.wav"));
    EXPECT_EQ(third.record["file"], "song.wav");
}

TEST(MasterTrack, RefusesToWriteOverItsSource) {
    TempDir dir;
    const auto source = dir / "song.wav";
    testing::write_float_wav(source, testing::tones(1.5, 2));
    // The bytes are kept from before the run to show afterwards that the refusal came before
    // anything touched the source.
    const std::string before = testing::read_bytes(source);
    MasterOptions o;
    o.output_dir = dir.path();
    o.overwrite = true;  // "{stem}.wav" in the source's own folder is the source
    // The outer macro checks the type of the exception and the inner handler its text. The handler
    // has to throw again, or the macro would see no exception at all.
    EXPECT_THROW(
        {
            try {
                master_track(source, testing::report_with(Json::parse(kQuietChain)), o);
            } catch (const ValueError& e) {
                EXPECT_THAT(e.what(), HasSubstr("output path is the source file"));
                throw;
            }
        },
        ValueError);
    EXPECT_EQ(testing::read_bytes(source), before);
}

TEST(ResolveOutputPath, VersionsUpToNinetyNine) {
    TempDir dir;
    // Without overwrite the suffix is joined by two underscores. With it the suffix is appended as
    // given, so "" yields the bare stem and "_x" yields song_x.wav.
    EXPECT_EQ(resolve_output_path(dir.path(), "song", "mastered", false), dir / "song__mastered.wav");
    EXPECT_EQ(resolve_output_path(dir.path(), "song", "", true), dir / "song.wav");
    EXPECT_EQ(resolve_output_path(dir.path(), "song", "_x", true), dir / "song_x.wav");
    // An empty file is enough, as only the existence of the name matters.
    testing::write_bytes(dir / "song__mastered.wav", "");
    EXPECT_EQ(resolve_output_path(dir.path(), "song", "mastered", false), dir / "song__mastered_v2.wav");
    // Takes versions 2 to 98, which together with the unnumbered name leaves 99 as the last one
    // free.
    for (int v = 2; v <= 98; ++v) testing::write_bytes(dir / ("song__mastered_v" + std::to_string(v) + ".wav"), "");
    EXPECT_EQ(resolve_output_path(dir.path(), "song", "mastered", false), dir / "song__mastered_v99.wav");
    fs::create_directory(dir / "song__mastered_v99.wav");  // any entry takes the name
    try {
        resolve_output_path(dir.path(), "song", "mastered", false);
        ADD_FAILURE() << "no failure";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Too many versions for song__mastered in " + dir.path().string());
    }
    // Versions are counted for each suffix on its own, so a full set of masters does not block the
    // reference.
    EXPECT_EQ(resolve_output_path(dir.path(), "song", "ref_ab", false), dir / "song__ref_ab.wav");
}

TEST(MasterTrack, StreamingSizeFilesAreRefusedBeforeReading) {
    TempDir dir;
    const auto big = dir / "long.wav";
    testing::write_sparse_wav(big, testing::kOverBudgetFrames);
    const Json report = testing::report_with(Json::parse(kQuietChain));
    const struct {
        // Each case breaks one rule: the first writes a file but also wants the samples back, the
        // second wants no samples but writes no file either.
        bool return_audio, write_file;
        const char* message;
    } cases[] = {
        {true, true, "return_audio=True is unavailable for streaming renders"},
        {false, false, "streaming renders require write_file=True"},
    };
    for (const auto& c : cases) {
        MasterOptions o;
        o.output_dir = dir / "out";
        o.return_audio = c.return_audio;
        o.write_file = c.write_file;
        try {
            master_track(big, report, o);
            // Reached only if the run was not refused; without it a run that succeeds would pass
            // the test.
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

// The chain shares its long loops out over the engine's workers; what it writes must not
// depend on how many there are. Kicks over pink noise, 25 seconds (several of the density
// push's chunks and of the limiter's groups of blocks) and a prime number of frames (the
// Finish width's other route), mastered by the console tool with one worker and with eight,
// written as floats (no dither, whose noise is fresh each time), the files compared byte for byte.
TEST(MasterTrack, WritesTheSameMasterWhateverTheNumberOfWorkers) {
    const struct {
        const char* name;
        // The second length adds half a frame before dividing, so that converting back to frames
        // by cutting off the fraction gives 440989 even if the product comes out slightly low.
        double seconds;
    } lengths[] = {{"25 s", 25.0}, {"440989 frames", (440989 + 0.5) / 44100.0}};
    for (const auto& length : lengths) {
        SCOPED_TRACE(length.name);
        TempDir tmp;
        const FloatBuffer song = testing::pink_with_kicks(length.seconds, 2, 0.5);
        testing::write_float_wav(tmp / "song.wav", song);
        std::string written[2];
        const char* counts[] = {"1", "8"};
        for (int i = 0; i < 2; ++i) {
            // A folder for each worker count, so neither run can find or replace the other's file.
            const fs::path out = tmp / (std::string("out") + counts[i]);
            // The tool runs as a separate process each time, so each run starts with its own
            // VELMORA_THREADS. With --overwrite the master takes the plain stem, which is the name
            // read back below.
            const auto r =
                testsupport::run_process({VELMORA_CLI_EXE, "master", (tmp / "song.wav").string(), "--no-detect",
                                          "--overwrite", "--no-ab", "--bit-depth", "32", "--output-dir", out.string()},
                                         "", {{"VELMORA_THREADS", counts[i]}});
            ASSERT_EQ(r.exit_status, 0) << r.err;
            written[i] = testing::read_bytes(out / "song.wav");
        }
        // Two channels of four-byte samples already take this many bytes, about 8.8 million for 25
        // seconds, and the header comes on top. This rules out a match between two empty or
        // cut-off files.
        ASSERT_GT(written[0].size(), song.frames() * 2u * 4u);
        // Compared as a plain condition, so that a failure prints one line and not the contents of
        // both files.
        EXPECT_TRUE(written[0] == written[1]) << "the masters differ";
    }
}

}  // namespace
}  // namespace velmora
