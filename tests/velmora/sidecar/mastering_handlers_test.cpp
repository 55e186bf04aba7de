// The `master` and `preview` commands: argument checks and their codes, the master's samples
// on the wire, its artifact file and folder, the preview window and folder, and the bytes
// of the streamed result line.

#include "velmora/sidecar/mastering_handlers.hpp"

#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"
#include "velmora/core/base64.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/mastering/fixtures.hpp"
#include "velmora/sidecar/handler_error.hpp"
#include "velmora/sidecar/handlers.hpp"
#include "velmora/sidecar/loop.hpp"
#include "velmora/sidecar/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <sstream>

namespace velmora::sidecar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmora::testing::TempDir;

// Progress is dropped here because the tests that pass this check only the answer, the error or
// the files. `OverridesReachTheChain` needs the stages, so it passes its own recorder instead.
const velmora::ProgressFn kQuiet = [](const std::string&, std::optional<double>, std::optional<std::string>) {};

using testsupport::ScopedEnv;

// The target of -14 matters beyond keeping the chain light: `OverridesReachTheChain` expects
// "-14.0 LUFS" when a request gives no target of its own, so changing it here breaks that test.
Json quiet_report() { return testing::report_with(Json::parse(R"({"saturation_drive":0.1,"target_lufs":-14})")); }

// Uses `lstat`, so a link is judged by its own mode and not by that of the folder it points to.
// The result of the call is not looked at: `st` starts zeroed, so a path that does not exist reads
// as 0 and cannot match the expected 0700.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// ---- master ---------------------------------------------------------------------------------

TEST(MasterCommand, AnswersTheChainResultWithTheSamplesAndWritesTheArtifact) {
    TempDir dir;
    // Declared after `dir`, so it is destroyed before the folder it names.
    const ScopedEnv artifacts("CORVANE_ARTIFACT_DIR", (dir / "artifacts").c_str());
    const auto source = dir / "song.wav";
    testing::write_float_wav(source, testing::tones(2.0, 2));
    // Superseded files of this stem go; another stem's stay.
    fs::create_directories(dir / "artifacts");
    // The first two names belong to the stem "song" and must go. "songbird" starts with the same
    // four letters, so a sweep that matched on the bare prefix "song" would wrongly delete it too.
    for (const char* name : {"song__mastered_v3.wav", "song__ref_ab.wav", "songbird__mastered.wav"})
        testing::write_bytes(dir / "artifacts" / name, "x");

    // The ceiling is sent as the integer -1, yet the limiter's log entry below reads "-1.0": whole
    // numbers are accepted and printed as floats.
    const Json data =
        dispatch("master", {{"path", source.string()}, {"report", quiet_report()}, {"ceiling", -1}}, kQuiet);
    std::vector<std::string> keys;
    // Keys are collected in iteration order and compared as a list, so a moved key fails the test
    // just as a missing or additional one does.
    for (const auto& [k, v] : data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "output_path", "original_lufs", "original_peak", "mastered_lufs",
                                              "mastered_peak", "processing_log", "sample_rate", "channels", "frames",
                                              "audio_b64", "streaming_render"}));
    // In the configured folder the artifact's name is the stem plus "__mastered" with no
    // extension, so its format can be confirmed only by opening it, as done below.
    const fs::path artifact = dir / "artifacts" / "song__mastered";
    EXPECT_EQ(data["output_path"], artifact.string());
    // Frames count one sample per channel: 2.0 s at 44100 Hz is 88200, whether mono or stereo.
    EXPECT_EQ(data["frames"], 88200);
    EXPECT_EQ(data["streaming_render"], false);
    EXPECT_EQ(data["processing_log"].back()["step"], "Peak limiter (ceiling -1.0 dBTP)");

    // The artifact is a float WAV of exactly the samples on the wire.
    SF_INFO info{};
    SNDFILE* f = sf_open(artifact.c_str(), SFM_READ, &info);
    // A null handle must stop the test here, since the reads below would use it and `info` would
    // not describe the file.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // libsndfile interleaves channels, so the buffer needs frames times channels: 88200 * 2 =
    // 176400 floats.
    std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    ASSERT_EQ(samples.size(), 88200u * 2);
    const std::string b64 = data["audio_b64"];
    // Four bytes a sample gives 88200 * 2 * 4 = 705600 bytes. That divides by three, so base64
    // makes 940800 characters with no padding.
    EXPECT_EQ(b64.size(), base64_length(88200 * 2 * 4));
    std::ostringstream expected;
    base64_write_f32le(expected, samples);
    // Encoding the samples read back from the file and comparing the texts makes this a
    // bit-for-bit check: any dither, rounding or gain applied to just one of the two outputs would
    // show.
    EXPECT_EQ(b64, expected.str());

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "artifacts")) left.push_back(e.path().filename().string());
    // A directory iterator gives entries in no fixed order, so the names are sorted before
    // comparing. The exact list also shows that no temporary file stays beside the artifact.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"song__mastered", "songbird__mastered.wav"}));
}

// The loop streams `audio_b64`; the line must equal what the plain encoder writes.
TEST(MasterCommand, StreamedLineEqualsThePlainEncoding) {
    TempDir dir;
    const ScopedEnv artifacts("CORVANE_ARTIFACT_DIR", (dir / "artifacts").c_str());
    const auto source = dir / "short.wav";
    testing::write_float_wav(source, testing::tones(1.0, 2));
    const Json args = {{"path", source.string()}, {"report", quiet_report()}};
    // The same request is mastered twice, here directly and below through the loop, and both write
    // to the same artifact path. The comparison therefore holds only while the chain gives
    // identical samples and log entries for identical input.
    const std::string plain = encode_result("m1", dispatch("master", args, kQuiet));

    std::istringstream in(encode_event(Json{{"id", "m1"}, {"cmd", "master"}, {"args", args}}));
    std::ostringstream out;
    LoopOptions o;
    o.heartbeat_seconds = 5.0;
    run(in, out, "1.3.10", o);
    const std::string all = out.str();
    // Other events, such as the ready line, come before the result, so the comparison starts where
    // the result line does. It then runs to the end of the output, which means nothing may follow
    // the result.
    const auto start = all.find("{\"id\":\"m1\",\"event\":\"result\"");
    ASSERT_NE(start, std::string::npos) << all.substr(0, 2000);
    EXPECT_EQ(all.substr(start), plain);
}

TEST(MasterCommand, FallbackFolderIsPrivateAndNeverALink) {
    TempDir dir;
    const ScopedEnv artifacts("CORVANE_ARTIFACT_DIR", "");
    // The fallback folder is made under TMPDIR, so pointing that at the test's own folder keeps
    // the render away from the machine's shared one and lets the exact path be checked.
    const ScopedEnv tmp("TMPDIR", dir.path().c_str());
    const auto source = dir / "song.wav";
    testing::write_float_wav(source, testing::tones(1.5, 1));
    const Json args = {{"path", source.string()}, {"report", quiet_report()}};

    const Json data = dispatch("master", args, kQuiet);
    // The fallback uses another name pattern than the artifact folder: one underscore and a ".wav"
    // extension.
    EXPECT_EQ(data["output_path"], (dir / "corvane-render" / "song_mastered.wav").string());
    EXPECT_EQ(mode_of(dir / "corvane-render"), 0700u);

    // A folder of that name that is a link (or open to others) is not written through.
    fs::remove_all(dir / "corvane-render");
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "corvane-render");
    // The second request must still succeed. Finding a link under the usual name, the handler
    // turns to a new folder with a suffix instead of refusing or following the link.
    const Json again = dispatch("master", args, kQuiet);
    const fs::path written = again["output_path"].get<std::string>();
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    // Two levels up from the file is TMPDIR itself, so the replacement folder is a sibling of the
    // planted link and not something inside its target.
    EXPECT_EQ(written.parent_path().parent_path(), dir.path());
    EXPECT_THAT(written.parent_path().filename().string(), ::testing::StartsWith("corvane-render-"));
    EXPECT_EQ(mode_of(written.parent_path()), 0700u);
}

TEST(MasterCommand, Refusals) {
    TempDir dir;
    const ScopedEnv artifacts("CORVANE_ARTIFACT_DIR", (dir / "artifacts").c_str());
    const auto source = dir / "song.wav";
    const auto nan_source = dir / "nan.wav";
    const auto big = dir / "long.wav";
    testing::write_float_wav(source, testing::tones(1.5, 2));
    FloatBuffer with_nan = testing::tones(1.5, 2);
    // One bad sample in one channel, at frame 1000 of an otherwise valid file, must be enough to
    // refuse the whole file.
    with_nan(1000, 0) = std::nanf("");
    testing::write_float_wav(nan_source, with_nan);
    testing::write_sparse_wav(big, testing::kOverBudgetFrames);
    testing::write_bytes(dir / "notes.txt", "x");

    const Json report = quiet_report();
    const std::string p = source.string();
    // Each row spoils one part of a request that would otherwise pass. `normalize` as 1 and
    // `target_lufs` as "-9" show that types are not converted. A null `eq` gets past the argument
    // checks and is raised by the chain, hence MASTER_FAILED and not BAD_REQUEST.
    const struct {
        Json args;
        const char* code;
        std::string message;  // a prefix of the message
    } cases[] = {
        {{{"path", (dir / "missing.wav").string()}, {"report", report}}, "FILE_NOT_FOUND", "path does not exist: "},
        {{{"path", (dir / "notes.txt").string()}, {"report", report}},
         "UNSUPPORTED_FORMAT",
         "unsupported audio format '.txt'"},
        {{{"path", big.string()}, {"report", report}},
         "STREAMING_RENDER_REQUIRED",
         "This file exceeds the in-memory budget. It masters through the streaming route: measure, then render to "
         "disk."},
        {{{"path", p},
          {"report", report},
          {"automation", {{"points", Json::array()}, {"ramp_seconds", 4}, {"max_gain_db", 2}}}},
         "INVALID_AUTOMATION",
         "unsupported automation constants"},
        {{{"path", p}, {"report", report}, {"automation", "up"}},
         "INVALID_AUTOMATION",
         "automation spec must be a mapping"},
        {{{"path", p}, {"report", "x"}}, "BAD_REQUEST", "args.report must be an analyzer report object"},
        {{{"path", p}, {"report", {{"mode", "digital"}}}}, "BAD_REQUEST", "args.report.proposed must be present"},
        {{{"path", p}, {"report", report}, {"target_lufs", "-9"}}, "BAD_REQUEST", "args.target_lufs must be a number"},
        {{{"path", p}, {"report", report}, {"ceiling", Json::array()}}, "BAD_REQUEST", "args.ceiling must be a number"},
        {{{"path", p}, {"report", report}, {"normalize", 1}}, "BAD_REQUEST", "args.normalize must be a boolean"},
        {{{"path", p}, {"report", testing::report_with({{"eq", nullptr}})}},
         "MASTER_FAILED",
         "master_track raised: eq must be a list"},
        {{{"path", nan_source.string()}, {"report", report}}, "UNREADABLE", "file contains invalid (NaN/Inf) samples"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump().substr(0, 200));
        const auto [code, message] = handler_error([&] { dispatch("master", c.args, kQuiet); });
        EXPECT_EQ(code, c.code);
        // The message is cut to the expected length before comparing, because some messages go on
        // with text that varies, such as the path. The full message is printed on failure.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    }
    // These two sources exist and have a supported extension, so they are refused later than a
    // missing path is. Neither may leave an artifact under the name a successful master would have
    // used.
    EXPECT_FALSE(fs::exists(dir / "artifacts" / "long__mastered"));
    EXPECT_FALSE(fs::exists(dir / "artifacts" / "nan__mastered"));
}

TEST(MasterCommand, OverridesReachTheChain) {
    TempDir dir;
    const ScopedEnv artifacts("CORVANE_ARTIFACT_DIR", (dir / "artifacts").c_str());
    const auto source = dir / "song.wav";
    testing::write_float_wav(source, testing::tones(1.5, 1));
    Json report = quiet_report();
    // With the report switching the loudness push off, the rows can tell the two sources apart: a
    // null override must leave this false in force, while an explicit true must win over it.
    report["proposed"]["normalize"] = false;
    const struct {
        Json overrides;
        const char* normalize_entry;  // "" when normalising
        const char* push;             // the "normalizing" detail, "" when none
    } cases[] = {
        {{{"normalize", nullptr}}, "Normalize (loudness push)", ""},
        {{{"normalize", true}, {"target_lufs", -9}}, "", "Loudness push to -9.0 LUFS"},
        {{{"normalize", true}, {"target_lufs", nullptr}}, "", "Loudness push to -14.0 LUFS"},
    };
    for (const auto& c : cases) {
        Json args = {{"path", source.string()}, {"report", report}};
        // A null override is stored as a key with a null value, not left out, so these rows check
        // that the handler treats null as "not given".
        for (const auto& [k, v] : c.overrides.items()) args[k] = v;
        // Declared inside the loop so that each row starts empty. It stays "" when the chain never
        // reports the "normalizing" stage, which is what the first row expects.
        std::string push;
        const velmora::ProgressFn record = [&push](const std::string& stage, std::optional<double>,
                                                   std::optional<std::string> d) {
            // The detail of this stage carries the target the push really used, so it shows
            // whether the request's -9 or the report's -14 reached the chain.
            if (stage == "normalizing") push = *d;
        };
        const Json data = dispatch("master", args, record);
        bool has_entry = false;
        for (const auto& e : data["processing_log"]) has_entry = has_entry || e["step"] == c.normalize_entry;
        EXPECT_EQ(has_entry, std::string(c.normalize_entry) != "") << args.dump();
        EXPECT_EQ(push, c.push);
    }
}

// ---- preview --------------------------------------------------------------------------------

TEST(PreviewCommand, WindowsAndRefusals) {
    TempDir dir;
    const ScopedEnv tmp("TMPDIR", dir.path().c_str());
    const auto minute = dir / "minute.wav";
    const auto short_file = dir / "short.wav";
    const auto empty = dir / "empty.wav";
    testing::write_float_wav(minute, testing::tones(60.0, 1));
    testing::write_float_wav(short_file, testing::tones(0.9, 1));
    // A file with a valid header and zero frames, so the refusal has to come from the frame count
    // and not from a failed open.
    testing::write_float_wav(empty, FloatBuffer(0, 1));
    const Json report = quiet_report();
    // `start` and `frames` are taken as Json so that rows can send wrong types: a float, a boolean
    // or a text.
    auto args = [&](const fs::path& p, Json start, Json frames) {
        return Json{{"path", p.string()}, {"start_frame", start}, {"frames", frames}, {"report", report}};
    };
    // The minute holds 60 * 44100 = 2646000 frames. A start past the end is clamped to the last
    // frame, which leaves 1. A start at 59 * 44100 + 1 = 2601901 leaves 44099, one frame short of
    // a second, and is still refused. The short file has under a second in all, so it gets its own
    // message. 5.0 and true are refused because only real integers count as frame positions.
    const struct {
        Json args;
        const char* code;
        const char* message;
    } cases[] = {
        {args(minute, 100 * 44100, 10 * 44100), "BAD_REQUEST", "clamped window too short: 1 frames @ 44100 Hz"},
        {args(minute, 59 * 44100 + 1, 10 * 44100), "BAD_REQUEST", "clamped window too short: 44099 frames @ 44100 Hz"},
        {args(short_file, 0, 44100), "BAD_REQUEST", "file too short for preview"},
        {args(empty, 0, 44100), "BAD_REQUEST", "file has no audio"},
        {args(minute, 5.0, 44100), "BAD_REQUEST", "args.start_frame must be a non-negative int"},
        {args(minute, true, 44100), "BAD_REQUEST", "args.start_frame must be a non-negative int"},
        {args(minute, -1, 44100), "BAD_REQUEST", "args.start_frame must be a non-negative int"},
        {args(minute, 0, 0), "BAD_REQUEST", "args.frames must be a positive int"},
        {args(minute, 0, "10"), "BAD_REQUEST", "args.frames must be a positive int"},
        {Json{{"path", minute.string()}, {"start_frame", 0}, {"frames", 44100}, {"report", {{"proposed", 1}}}},
         "BAD_REQUEST", "args.report.proposed must be present"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto [code, message] = handler_error([&] { dispatch("preview", c.args, kQuiet); });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, c.message);
    }

    // Ten seconds asked five seconds before the end give five.
    const Json out = dispatch("preview", args(minute, 55 * 44100, 10 * 44100), kQuiet);
    // The nine characters compared cover the first key and its opening quote, so this pins `path`
    // as the first key of the answer.
    EXPECT_EQ(out.dump().substr(0, 9), R"({"path":")");
    EXPECT_EQ(out["frames"], 5 * 44100);
    EXPECT_EQ(out["duration_seconds"], 5.0);
    EXPECT_EQ(out["sample_rate"], 44100);
    EXPECT_EQ(out["channels"], 1);
}

TEST(PreviewCommand, WritesBothFilesIntoAPrivateFolderRemovedAtExit) {
    TempDir dir;
    const ScopedEnv tmp("TMPDIR", dir.path().c_str());
    const auto source = dir / "song.wav";
    const FloatBuffer audio = testing::tones(4.0, 2);
    testing::write_float_wav(source, audio);
    // The window starts one second in, not at zero, so an `original.wav` cut from the wrong place
    // would differ from the source in the comparison below.
    const Json args = {
        {"path", source.string()}, {"start_frame", 44100}, {"frames", 2 * 44100}, {"report", quiet_report()}};

    const Json first = dispatch("preview", args, kQuiet);
    const fs::path folder = fs::path(first["path"].get<std::string>()).parent_path();
    EXPECT_EQ(folder.parent_path(), dir.path());
    EXPECT_THAT(folder.filename().string(), ::testing::StartsWith("velmora_preview_"));
    EXPECT_EQ(mode_of(folder), 0700u);
    // The folder is remembered for the whole process: `preview_dir` must name the one the handler
    // made, the second request below must reuse it, and `remove_preview_dir` must find it again.
    EXPECT_EQ(preview_dir(), folder);
    EXPECT_EQ(first["original_path"], (folder / "original.wav").string());

    // Both 16-bit; the original is the source's window (within dither and rounding).
    for (const char* name : {"preview.wav", "original.wav"}) {
        SF_INFO info{};
        SNDFILE* f = sf_open((folder / name).c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << name;
        // Opening has already filled `info`, so the handle is closed before the checks and is
        // released whether they pass or not.
        sf_close(f);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16) << name;
        EXPECT_EQ(info.frames, 2 * 44100) << name;
    }
    const auto [original, rate] = read_audio(folder / "original.wav");
    double worst = 0.0;
    // Frame f of the window is frame f + 44100 of the source. The factor 32768 turns the
    // difference into 16-bit steps, so the limit is two steps: a difference of 0.00005 counts as
    // about 1.64 and passes.
    for (std::size_t f = 0; f < original.frames(); ++f)
        for (std::size_t c = 0; c < 2; ++c)
            worst = std::max(worst, std::abs(original(f, c) - audio(f + 44100, c)) * 32768.0);
    EXPECT_LE(worst, 2.0);

    // A link planted at preview.wav is replaced, never written through.
    testing::write_bytes(dir / "victim.txt", "keep");
    // The real file has to go first, since a link cannot be created at a name that is taken.
    fs::remove(folder / "preview.wav");
    fs::create_symlink(dir / "victim.txt", folder / "preview.wav");
    const Json second = dispatch("preview", args, kQuiet);
    // The same path again proves that the folder was reused, so the planted link really lay in the
    // way of this write.
    EXPECT_EQ(second["path"], first["path"]);
    EXPECT_EQ(testing::read_bytes(dir / "victim.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(folder / "preview.wav"));

    remove_preview_dir();
    EXPECT_FALSE(fs::exists(folder));
}

// The engine process itself: the preview folder it made is gone once it has exited.
TEST(PreviewCommand, EngineRemovesItsPreviewFolderAtExit) {
    TempDir dir;
    const auto source = dir / "song.wav";
    testing::write_float_wav(source, testing::tones(2.0, 2));
    const Json request = {
        {"id", "p"},
        {"cmd", "preview"},
        {"args", {{"path", source.string()}, {"start_frame", 0}, {"frames", 44100}, {"report", quiet_report()}}}};
    // The engine gets a single request line on its input and must then end by itself with status
    // 0, so the folder's removal is checked after a normal exit.
    const auto r =
        testsupport::run_process({VELMORA_SIDECAR_EXE}, request.dump() + "\n", {{"TMPDIR", dir.path().string()}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::string path;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // Each output line is parsed, so anything on standard output that is not JSON fails the
        // test too. Progress and other events are skipped, and only the result carries the path.
        const Json e = Json::parse(line);
        if (e.value("event", "") == "result") path = e["data"]["path"];
    }
    // Without this, a refused request would leave `path` empty and the last check could pass
    // though no folder had ever been made. The prefix check after it likewise confirms that the
    // folder was in this test's TMPDIR.
    ASSERT_FALSE(path.empty()) << r.out;
    EXPECT_THAT(path, ::testing::StartsWith((dir / "velmora_preview_").string()));
    EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
}

TEST(PreviewCommand, LongFileWindowGoesThroughTheStreamingRouteAndLeavesNoStaging) {
    TempDir dir;
    const ScopedEnv tmp("TMPDIR", dir.path().c_str());
    const auto big = dir / "long.wav";
    // `master` refuses a file of this length as too large for memory, so a successful preview of
    // it cannot have come from loading the whole file.
    testing::write_sparse_wav(big, testing::kOverBudgetFrames);
    const Json data =
        dispatch("preview",
                 {{"path", big.string()}, {"start_frame", 0}, {"frames", 441000}, {"report", quiet_report()}}, kQuiet);
    EXPECT_EQ(data["frames"], 441000);
    EXPECT_EQ(data["channels"], 1);
    // Only the longer prefix is barred. The lasting preview folder, whose name starts with
    // "velmora_preview_", may still be there, as it holds the files just answered.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith("velmora_preview_render_")));
    // A window the memory budget cannot hold is refused before any work.
    const auto [code2, message2] = handler_error([&] {
        dispatch("preview",
                 {{"path", big.string()},
                  {"start_frame", 0},
                  {"frames", testing::kOverBudgetFrames},
                  {"report", quiet_report()}},
                 kQuiet);
    });
    EXPECT_EQ(code2, "BAD_REQUEST");
    EXPECT_THAT(message2, HasSubstr("preview window too large"));
}

}  // namespace
}  // namespace velmora::sidecar
