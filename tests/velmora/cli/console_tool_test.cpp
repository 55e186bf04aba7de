// The built `velmora` program run as a user runs it: generated WAV files in a private folder,
// its standard streams and exit status, the files it writes and its analysis cache.

#include "support/sanitizers.hpp"
#include "support/subprocess.hpp"
#include "velmora/io/decode.hpp"
#include "velmora/io/manifest.hpp"
#include "velmora/mastering/fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::run_process;
using velmora::testing::TempDir;

// The build supplies the path of the program, so the tests run the freshly built tool and not one
// found on the search path.
const std::string kTool = VELMORA_CLI_EXE;

// Takes the arguments by value so that the program's path can be put in front without touching the
// caller's list. Standard input is empty.
testsupport::ProcessResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return run_process(args, "");
}

// Three seconds of kicks over pink noise, stereo, as a float WAV.
void song(const fs::path& path, double gain = 0.3) {
    testing::write_float_wav(path, testing::pink_with_kicks(3.0, 2, gain));
}

// Counts occurrences in the output, where a plain substring check could not tell one printed chain
// from two.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

fs::path manifest_of(const fs::path& folder) { return folder / ".velmora" / "manifest.json"; }

// Changes the manifest's report of `file` with `edit`.
template <typename Edit>
void edit_cached(const fs::path& folder, const std::string& file, Edit edit) {
    // Goes through the regular load and save functions, so the edited manifest stays well formed
    // and the tool judges the changed report, not a damaged file.
    Json m = load_manifest(manifest_of(folder));
    for (Json& r : m["tracks"])
        if (r["file"] == file) edit(r);
    save_manifest(m, manifest_of(folder));
}

// The mark a tampered cached report leaves in a dry run's chain.
constexpr const char* kCachedMark = "Soft saturation (drive: 77%)";
// Plants a drive that the analysis of these songs does not propose. If the printed chain shows
// 77%, the report came from the cache; if not, the file was analysed again.
void mark_cached(const fs::path& folder, const std::string& file) {
    edit_cached(folder, file, [](Json& r) { r["proposed"]["saturation_drive"] = 0.77; });
}

TEST(ConsoleTool, AnalyzeFilePrintsItsReport) {
    TempDir tmp;
    song(tmp / "song.wav");
    auto r = tool({"analyze", (tmp / "song.wav").string(), "--vinyl", "--style", "gentle"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // output begins with the given text.
    EXPECT_EQ(r.out.rfind("\n--- song.wav ---\n  Source mode:    vinyl\n  Duration:       0:03\n"
                          "  Sample rate:    44100 Hz\n  LUFS:           ",
                          0),
              0u)
        << r.out;
    EXPECT_THAT(r.out,
                HasSubstr("\n  Spectral balance (dB per octave vs flat, 0 = balanced):\n    Sub  (20-60Hz)       "));
    EXPECT_THAT(r.out, HasSubstr("\n  Proposed chain:\n    1. "));
    EXPECT_THAT(r.out, HasSubstr("\n  Detected: "));
    EXPECT_FALSE(fs::exists(tmp / ".velmora")) << "a single file writes no manifest";

    auto digital = tool({"analyze", (tmp / "song.wav").string(), "--digital", "--no-detect"});
    ASSERT_EQ(digital.exit_status, 0) << digital.err;
    EXPECT_THAT(digital.out, HasSubstr("  Source mode:    digital\n"));
    // With detection off the line is still printed, with neutral values and the reason in
    // brackets.
    EXPECT_THAT(digital.out, HasSubstr("  Detected: unknown (margin +0.00), final_mix: no (detection disabled)\n"));
}

TEST(ConsoleTool, AnalyzeFolderPrintsEveryWavInOrderAndSavesTheManifest) {
    TempDir tmp;
    // "b.wav" is created first, so the printed order has to come from the names.
    song(tmp / "b.wav");
    song(tmp / "a.wav", 0.2);
    song(tmp / ".hidden.wav");
    testing::write_bytes(tmp / "notes.txt", "not audio");
    auto r = tool({"analyze", tmp.path().string(), "--no-detect", "--vinyl", "--style", "aggressive"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Two reports for four entries in the folder: the hidden WAV and the text file are passed over
    // without an error.
    EXPECT_EQ(count(r.out, "  Source mode:    vinyl\n"), 2u);
    const auto a = r.out.find("--- a.wav ---");
    const auto b = r.out.find("--- b.wav ---");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_THAT(r.out, Not(HasSubstr("hidden")));
    // The path is printed last, after the reports, so its position is checked against the end of
    // the output.
    const std::string saved = "\n\n  -> Saved to " + manifest_of(tmp.path()).string() + "\n";
    ASSERT_GE(r.out.size(), saved.size());
    EXPECT_EQ(r.out.substr(r.out.size() - saved.size()), saved);

    const Json m = load_manifest(manifest_of(tmp.path()));
    ASSERT_EQ(m["tracks"].size(), 2u);
    EXPECT_EQ(m["tracks"][0]["file"], "a.wav");
    // A style was given but no target, and the manifest records the missing target as null. A
    // later master run compares its own target with this field.
    EXPECT_TRUE(m["tracks"][0]["analyzed_target_lufs"].is_null());
}

TEST(ConsoleTool, MasterOfOneFileWritesMasterAndAbReferenceThenVersions) {
    TempDir tmp;
    song(tmp / "song.wav");
    auto first = tool({"master", (tmp / "song.wav").string(), "--no-detect"});
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(first.out.rfind("\n--- song.wav ---\n  Original:  ", 0), 0u) << first.out;
    EXPECT_THAT(first.out, HasSubstr(" dBTP\n  Mastered:  "));
    EXPECT_THAT(first.out, HasSubstr("\n  Processing applied:\n    ✓ Mono bass (120Hz)\n"));
    EXPECT_THAT(first.out, HasSubstr("    ✓ Peak limiter (ceiling -0.5 dBTP) ("));
    // Without naming or depth options both files carry a double-underscore suffix and are written
    // as 16-bit PCM.
    for (const char* name : {"song__mastered.wav", "song__ref_ab.wav"}) {
        const fs::path p = tmp / "mastered" / name;
        ASSERT_TRUE(fs::exists(p)) << name;
        EXPECT_EQ(read_audio_info(p).subtype, "PCM_16") << name;
        // When the program is installed, the depth is also checked by a reader that shares no code
        // with this project.
        if (testing::have_soxi()) {
            EXPECT_EQ(testing::soxi(p, 'b'), "16") << name;
        }
    }
    // The same command again must not replace earlier results. Master and reference get the same
    // version number, so the pair stays recognisable.
    auto second = tool({"master", (tmp / "song.wav").string(), "--no-detect"});
    ASSERT_EQ(second.exit_status, 0) << second.err;
    EXPECT_TRUE(fs::exists(tmp / "mastered" / "song__mastered_v2.wav"));
    EXPECT_TRUE(fs::exists(tmp / "mastered" / "song__ref_ab_v2.wav"));
}

TEST(ConsoleTool, MasterOfAFolderWritesNoAbFilesAndTakesNamingAndDepthOptions) {
    TempDir tmp;
    song(tmp / "a.wav");
    song(tmp / "b.wav", 0.2);
    const fs::path out = tmp / "elsewhere";
    auto r = tool({"master", tmp.path().string(), "--no-detect", "--overwrite", "--bit-depth", "24", "--output-dir",
                   out.string()});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> names;
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The full listing is compared, which also proves that no A/B reference was written for a
    // folder. With --overwrite the masters keep the source's names without a suffix.
    EXPECT_EQ(names, (std::vector<std::string>{"a.wav", "b.wav"}));
    EXPECT_EQ(read_audio_info(out / "a.wav").subtype, "PCM_24");
    EXPECT_EQ(count(r.out, "  Processing applied:\n"), 2u);
    EXPECT_FALSE(fs::exists(tmp / "mastered")) << "an absolute output folder stands by itself";
}

TEST(ConsoleTool, SingleFileOverwriteAndNoAb) {
    TempDir tmp;
    song(tmp / "song.wav");
    // A relative output folder is resolved against the source's folder, not the working directory
    // of the process. That is why the files are looked for under the temporary folder.
    auto r = tool({"master", (tmp / "song.wav").string(), "--no-detect", "--overwrite", "--output-dir", "out"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(fs::exists(tmp / "out" / "song.wav"));
    // With --overwrite the reference is named with a single underscore, unlike the
    // "song__ref_ab.wav" of the default naming.
    EXPECT_TRUE(fs::exists(tmp / "out" / "song_ref_ab.wav"));
    auto no_ab = tool({"master", (tmp / "song.wav").string(), "--no-detect", "--no-ab"});
    ASSERT_EQ(no_ab.exit_status, 0) << no_ab.err;
    EXPECT_TRUE(fs::exists(tmp / "mastered" / "song__mastered.wav"));
    EXPECT_FALSE(fs::exists(tmp / "mastered" / "song__ref_ab.wav"));
}

TEST(ConsoleTool, MasterRefusesToWriteOverItsSource) {
    TempDir tmp;
    song(tmp / "song.wav");
    const std::string before = testing::read_bytes(tmp / "song.wav");
    // "." resolves to the source's own folder and --overwrite keeps the source's name, so the
    // output path is the source itself.
    auto r = tool({"master", (tmp / "song.wav").string(), "--no-detect", "--overwrite", "--output-dir", "."});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: song.wav: output path is the source file"));
    // The bytes are compared because the refusal has to come before the file is opened for
    // writing. An error after truncation would already have destroyed the song.
    EXPECT_EQ(testing::read_bytes(tmp / "song.wav"), before);
}

TEST(ConsoleTool, GenrePresetsAndUnknownGenres) {
    TempDir tmp;
    song(tmp / "song.wav");
    // The name is given in capitals and still finds the preset, and the empty error stream below
    // shows that no warning was printed.
    auto techno = tool({"master", (tmp / "song.wav").string(), "--no-detect", "--dry-run", "-g", "TECHNO"});
    ASSERT_EQ(techno.exit_status, 0) << techno.err;
    EXPECT_EQ(techno.err, "");
    EXPECT_THAT(techno.out, HasSubstr(". Parametric cut: -2.0dB @ 3500Hz (Q=1.2)\n"));
    EXPECT_THAT(techno.out, HasSubstr(". Soft saturation (drive: 20%)\n"));
    EXPECT_THAT(techno.out, HasSubstr(". Gain to -8 LUFS\n")) << "the preset's whole-number target";

    // "auto" and "off" are not special words here. They are handled like a misspelled genre: a
    // warning, the default target of -8.0, and a successful exit.
    for (const char* name : {"auto", "off", "polka"}) {
        auto r = tool({"master", (tmp / "song.wav").string(), "--no-detect", "--dry-run", "--genre", name});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err, std::string("Warning: unknown genre '") + name + "', using defaults\n");
        EXPECT_THAT(r.out, HasSubstr(". Gain to -8.0 LUFS\n"));
        EXPECT_THAT(r.out, Not(HasSubstr("3500Hz")));
    }
    EXPECT_FALSE(fs::exists(tmp / "mastered")) << "a dry run writes nothing";

    // The preset reaches the chain that runs: its band, its drive and a chosen ceiling.
    auto run =
        tool({"master", (tmp / "song.wav").string(), "--no-detect", "--no-ab", "-g", "techno", "--ceiling", "-1"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\n    ✓ Parametric cut -2.0dB @ 3500Hz\n"));
    EXPECT_THAT(run.out, HasSubstr(" saturation 20%\n"));
    // The chosen ceiling is used for the real run although a preset is active.
    EXPECT_THAT(run.out, HasSubstr("\n    ✓ Peak limiter (ceiling -1.0 dBTP) ("));
}

TEST(ConsoleTool, DryRunPrintsTheOverriddenChain) {
    TempDir tmp;
    song(tmp / "song.wav");
    auto r = tool({"master", (tmp / "song.wav").string(), "--no-detect", "--dry-run", "--punch", "3", "--sub-boost",
                   "2.5", "--presence", "-1", "--air", "1.5", "--no-normalize"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("\n--- song.wav (DRY RUN) ---\n\n--- song.wav ---\n", 0), 0u) << r.out;
    EXPECT_THAT(r.out, HasSubstr(". Kick transient shape: +3.0dB <150.0Hz\n"));
    EXPECT_THAT(r.out, HasSubstr(". Sub shelf: +2.5dB @ 70.0Hz\n"));
    // The line prints a plus sign in front of the number whatever its sign, so a cut of 1 dB reads
    // "+-1.0dB".
    EXPECT_THAT(r.out, HasSubstr(". Presence bell: +-1.0dB @ 4000.0Hz (Q=1.0)\n"));
    // The air boost is listed as a parametric band, since it is added to the equalizer list, and
    // for the same reason no air shelf is printed.
    EXPECT_THAT(r.out, HasSubstr(". Parametric cut: 1.5dB @ 16500.0Hz (Q=1.5)\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Air shelf")));
    const std::string tail = "  Would apply the proposed chain above.\n";
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST(ConsoleTool, CeilingFollowsTheTargetUnlessGiven) {
    TempDir tmp;
    song(tmp / "song.wav");
    // The same rule as in the override tests, here through the command line. The last case uses
    // the "--name=value" form, which must be parsed like two separate arguments, including the
    // negative number.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--target-lufs", "-14"}, "(ceiling -1.0 dBTP)"},
        {{"--target-lufs", "-12"}, "(ceiling -0.5 dBTP)"},
        {{"--target-lufs", "-14", "--ceiling", "-0.3"}, "(ceiling -0.3 dBTP)"},
        {{"--target-lufs=-12", "--ceiling=-0.3"}, "(ceiling -0.3 dBTP)"},
    };
    for (const auto& [options, want] : cases) {
        std::vector<std::string> args = {"master", (tmp / "song.wav").string(), "--no-detect", "--dry-run"};
        args.insert(args.end(), options.begin(), options.end());
        auto r = tool(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr(std::string(". Peak limiter ") + want + "\n")) << options[1];
    }
}

// Goes through the conditions under which a cached report still stands: modification time, size,
// analyzer version and loudness target. The steps share one folder and one manifest, so their
// order matters.
TEST(ConsoleTool, MasterReusesTheFoldersCacheWhileItStillStands) {
    TempDir tmp;
    song(tmp / "a.wav");
    song(tmp / "b.wav", 0.2);
    ASSERT_EQ(tool({"analyze", tmp.path().string(), "--no-detect"}).exit_status, 0);
    const std::vector<std::string> dry = {"master", tmp.path().string(), "--no-detect", "--dry-run"};

    // A cached report is used as it stands: the mark shows in a's chain only.
    mark_cached(tmp.path(), "a.wav");
    auto hit = tool(dry);
    ASSERT_EQ(hit.exit_status, 0) << hit.err;
    // One occurrence among two printed chains: the mark belongs to a.wav and must not leak into
    // the report of b.wav.
    EXPECT_EQ(count(hit.out, kCachedMark), 1u);

    // --reanalyze ignores the cache and leaves it alone.
    std::vector<std::string> reanalyze = dry;
    reanalyze.push_back("--reanalyze");
    // The raw bytes are kept because --reanalyze must not write the manifest back, not even with
    // equal content.
    const std::string kept = testing::read_bytes(manifest_of(tmp.path()));
    auto fresh = tool(reanalyze);
    ASSERT_EQ(fresh.exit_status, 0) << fresh.err;
    EXPECT_EQ(count(fresh.out, kCachedMark), 0u);
    EXPECT_EQ(testing::read_bytes(manifest_of(tmp.path())), kept);

    // A newer modification time makes a's report stale: analysed again, and the manifest's
    // entry for a.wav replaced (one entry, at the end).
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "a.wav").c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    // Ten seconds are a clear change at any timestamp resolution a file system may have. The
    // access time is passed back unchanged.
    times[1].tv_sec += 10;
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "a.wav").c_str(), times, 0), 0);
    // A dry run writes no audio, but it does store the new analysis, as the manifest checks below
    // rely on.
    auto stale = tool(dry);
    ASSERT_EQ(stale.exit_status, 0) << stale.err;
    EXPECT_EQ(count(stale.out, kCachedMark), 0u);
    Json m = load_manifest(manifest_of(tmp.path()));
    ASSERT_EQ(m["tracks"].size(), 2u);
    // The stale entry is removed and the new one appended, so a.wav has moved from index 0 to
    // index 1 and b.wav now comes first.
    EXPECT_EQ(m["tracks"][1]["file"], "a.wav");
    EXPECT_NE(m["tracks"][1]["proposed"]["saturation_drive"], 0.77);

    // Another analysis version, and another size with the same time, are stale too.
    const std::function<void()> invalidations[] = {
        [&] { edit_cached(tmp.path(), "a.wav", [](Json& r) { r["analyzer_version"] = 3; }); },
        [&] {
            ASSERT_EQ(::stat((tmp / "a.wav").c_str(), &st), 0);
            // Half a second more audio makes the file larger. The times saved just before are then
            // restored, so the size is the one thing left that gives the change away.
            testing::write_float_wav(tmp / "a.wav", testing::pink_with_kicks(3.5, 2, 0.3));
            timespec same[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "a.wav").c_str(), same, 0), 0);
        },
    };
    for (const auto& invalidate : invalidations) {
        // Each round first proves that the mark would be seen, then breaks one condition. Without
        // that first check, a cache that was never used would pass as well.
        mark_cached(tmp.path(), "a.wav");
        ASSERT_EQ(count(tool(dry).out, kCachedMark), 1u) << "the mark is read while the report stands";
        mark_cached(tmp.path(), "a.wav");
        // Runs after the mark is in place, so the marked report itself is the one made stale.
        invalidate();
        EXPECT_EQ(count(tool(dry).out, kCachedMark), 0u);
    }

    // Another loudness target is stale: analysed for -14 and stored with that target.
    mark_cached(tmp.path(), "b.wav");
    // The folder was analysed without a target, so asking for -14 makes the stored reports
    // unusable although the audio has not changed.
    std::vector<std::string> target = dry;
    target.insert(target.end(), {"--target-lufs", "-14"});
    auto retarget = tool(target);
    ASSERT_EQ(retarget.exit_status, 0) << retarget.err;
    EXPECT_EQ(count(retarget.out, kCachedMark), 0u);
    m = load_manifest(manifest_of(tmp.path()));
    // Both entries are replaced, not just the marked one, and each records the target it was
    // analysed for. A later run with the same target can then reuse them.
    for (const Json& r : m["tracks"]) EXPECT_EQ(r["analyzed_target_lufs"], -14.0) << r["file"];
}

TEST(ConsoleTool, ASingleFileUsesItsFoldersCacheAndABrokenCacheIsNone) {
    TempDir tmp;
    song(tmp / "a.wav");
    ASSERT_EQ(tool({"analyze", tmp.path().string(), "--no-detect"}).exit_status, 0);
    mark_cached(tmp.path(), "a.wav");
    // Given a single file, the tool looks for the manifest in that file's folder, so an earlier
    // folder analysis is reused.
    auto hit = tool({"master", (tmp / "a.wav").string(), "--no-detect", "--dry-run"});
    ASSERT_EQ(hit.exit_status, 0) << hit.err;
    EXPECT_EQ(count(hit.out, kCachedMark), 1u);

    // A manifest that does not load is ignored, and neither used nor rewritten.
    testing::write_bytes(manifest_of(tmp.path()), "{\"tracks\": [");
    auto broken = tool({"master", (tmp / "a.wav").string(), "--no-detect", "--dry-run"});
    ASSERT_EQ(broken.exit_status, 0) << broken.err;
    EXPECT_THAT(broken.out, HasSubstr("--- a.wav (DRY RUN) ---"));
    // The broken file is left byte for byte as it was, so the fresh analysis is used for this run
    // without being stored.
    EXPECT_EQ(testing::read_bytes(manifest_of(tmp.path())), "{\"tracks\": [");
}

// The tool run with its address space capped at 3 GB and a time limit, for inputs that would
// otherwise hang or take the machine's memory (exit status 124 when the limit ends it).
testsupport::ProcessResult bounded_tool(const std::vector<std::string>& args) {
    // AddressSanitizer's shadow memory cannot start under an address-space cap.
    const std::string cap = testsupport::kUnderAddressSanitizer ? "" : "ulimit -v 3000000; ";
    // The shell receives the tool's path as $0 and the arguments as "$@", so file names are never
    // parsed as shell text. The limit is given in KiB and is inherited by the tool. Both exec
    // calls pass the exit status through unchanged.
    std::vector<std::string> argv = {"/bin/sh", "-c", cap + "exec timeout 60 \"$0\" \"$@\"", kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, "");
}

// Opening a FIFO without a writer would block, and reading /dev/zero would go on without end. The
// tool must recognise such a path before reading and go on without a cache.
TEST(ConsoleTool, AManifestThatIsNotARegularFileIsNoCache) {
    TempDir tmp;
    song(tmp / "a.wav");
    const std::vector<std::string> dry = {"master", tmp.path().string(), "--no-detect", "--dry-run"};
    fs::create_directories(manifest_of(tmp.path()).parent_path());
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a FIFO, which has no writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to a device that never ends", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const Case& c : cases) {
        const fs::path manifest = manifest_of(tmp.path());
        // Clears what the previous round made. For the link this removes the link itself and not
        // the device it points to.
        fs::remove_all(manifest);
        c.make(manifest);
        auto run = bounded_tool(dry);
        EXPECT_EQ(run.exit_status, 0) << c.what << ": " << run.err;
        EXPECT_THAT(run.out, HasSubstr("--- a.wav (DRY RUN) ---")) << c.what;
        // The check follows links, so it also holds for the link to the device. A regular file
        // here would mean that the tool had saved a manifest over the entry.
        EXPECT_FALSE(fs::is_regular_file(manifest)) << c.what << ": left as it was";
    }
}

TEST(ConsoleTool, ACachedChainThatIsDamagedIsAnalysedAgain) {
    TempDir tmp;
    song(tmp / "a.wav");
    ASSERT_EQ(tool({"analyze", tmp.path().string(), "--no-detect"}).exit_status, 0);
    // The undamaged chain, kept for comparison with what the cache holds after each repair.
    const Json analysed = load_manifest(manifest_of(tmp.path()))["tracks"][0]["proposed"];
    const std::vector<std::string> master = {"master", tmp.path().string(), "--no-detect"};
    // What a master of a fresh analysis applies.
    std::vector<std::string> reanalyze = master;
    // This run provides the expected output without using the cache, and it leaves the manifest
    // unchanged for the rounds below.
    reanalyze.push_back("--reanalyze");
    auto fresh = tool(reanalyze);
    ASSERT_EQ(fresh.exit_status, 0) << fresh.err;
    // Cuts the output down to the list of applied stages. If the heading is missing, find returns
    // npos and substr throws, which fails the test.
    const auto applied = [](const std::string& out) { return out.substr(out.find("  Processing applied:")); };

    // The file stays valid JSON in each case, and the damage is inside one report: a proposal of
    // the wrong type, a delay the chain does not accept, and a band without frequency and gain.
    const std::function<void(Json&)> damages[] = {
        [](Json& r) { r["proposed"] = "x"; },
        [](Json& r) { r["proposed"] = Json::array(); },
        [](Json& r) {
            r["proposed"]["haas"] = Json{{"bypass", false}, {"mode", "side_comb"}, {"delay_ms", 500.0}, {"depth", 0.1}};
        },
        [](Json& r) {
            r["proposed"]["eq"] = Json::array({Json{{"q", 1.0}}});
        },
    };
    for (const auto& damage : damages) {
        // Every round starts from a healthy report, because the run of the round before has put
        // the fresh analysis back.
        edit_cached(tmp.path(), "a.wav", damage);
        const std::string damaged = load_manifest(manifest_of(tmp.path()))["tracks"][0].dump();
        auto run = tool(master);
        // The damage must not end the run. It is treated like a stale report and costs one more
        // analysis.
        ASSERT_EQ(run.exit_status, 0) << damaged << "\n" << run.err;
        EXPECT_EQ(applied(run.out), applied(fresh.out)) << damaged;
        // The cache holds the fresh analysis again.
        const Json m = load_manifest(manifest_of(tmp.path()));
        ASSERT_EQ(m["tracks"].size(), 1u);
        EXPECT_EQ(m["tracks"][0]["proposed"], analysed) << damaged;
    }
}

TEST(ConsoleTool, PresetBandsReachTheRunNeverTheCache) {
    TempDir tmp;
    song(tmp / "a.wav");
    ASSERT_EQ(tool({"analyze", tmp.path().string(), "--no-detect"}).exit_status, 0);
    const std::vector<std::string> run = {"master", tmp.path().string(), "--no-detect", "--dry-run", "-g", "house"};
    const std::string band = "Parametric cut: -1.5dB @ 3500Hz (Q=1.2)";

    auto first = tool(run);  // the preset's target (-9) makes the analysis stale: analysed again, stored
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(count(first.out, band), 1u);
    const std::string stored = testing::read_bytes(manifest_of(tmp.path()));
    const Json m = load_manifest(manifest_of(tmp.path()));
    EXPECT_EQ(m["tracks"][0]["analyzed_target_lufs"], -9.0);
    // The analysis is stored before the preset is laid over it. If the band were saved too, it
    // would be tied to this genre and would reach later runs with other options.
    for (const Json& b : m["tracks"][0]["proposed"].value("eq", Json::array())) EXPECT_NE(b["freq"], 3500) << b;

    auto second = tool(run);  // a cache hit: the band once more, the manifest untouched
    ASSERT_EQ(second.exit_status, 0) << second.err;
    // Exactly one occurrence is required: had the first run cached its band, this run would add
    // the preset's band to it and print two.
    EXPECT_EQ(count(second.out, band), 1u);
    EXPECT_EQ(testing::read_bytes(manifest_of(tmp.path())), stored);
}

TEST(ConsoleTool, ReferenceMatchWritesTheInputsNameIntoTheOutputFolder) {
    TempDir tmp;
    song(tmp / "song.wav", 0.1);
    // The reference differs from the song in length, channel count and sample rate, so the checks
    // on the output show which of the two files decides its format.
    testing::write_float_wav(tmp / "ref.wav", testing::pink_with_kicks(2.0, 1, 0.5, 48000), 48000);
    auto r = tool({"master", (tmp / "song.wav").string(), "--no-detect", "--ref", (tmp / "ref.wav").string()});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The name has no suffix although --overwrite was not given, unlike an ordinary master.
    const fs::path out = tmp / "mastered" / "song.wav";
    // The whole output is this one line. Matching to a reference prints neither measurements nor a
    // list of stages.
    EXPECT_EQ(r.out, "\n--- song.wav -> " + out.string() + " (reference matched) ---\n");
    const AudioInfo info = read_audio_info(out);
    EXPECT_EQ(info.subtype, "PCM_16");
    // The output has the song's 44100 Hz and two channels, not the reference's 48000 Hz and one.
    EXPECT_EQ(info.sample_rate, 44100);
    EXPECT_EQ(info.channels, 2);
    EXPECT_FALSE(fs::exists(tmp / "mastered" / "song__ref_ab.wav"));

    // Into the source's own folder the output would be the source itself: refused.
    const std::string before = testing::read_bytes(tmp / "song.wav");
    // Because the plain name is always used here, pointing the output at the song's folder is
    // enough to hit the source, without --overwrite.
    auto same = tool({"master", (tmp / "song.wav").string(), "--no-detect", "--ref", (tmp / "ref.wav").string(),
                      "--output-dir", tmp.path().string()});
    EXPECT_EQ(same.exit_status, 1);
    EXPECT_THAT(same.err, HasSubstr("output path is the target file"));
    EXPECT_EQ(testing::read_bytes(tmp / "song.wav"), before);
}

// Silence has no finite loudness, so the summary prints a word in place of the numbers. It is not
// an error, and the run ends with status 0.
TEST(ConsoleTool, SilentSourceIsUnmeasurable) {
    TempDir tmp;
    testing::write_float_wav(tmp / "quiet.wav", FloatBuffer(44100 * 2, 2));
    auto r = tool({"master", (tmp / "quiet.wav").string(), "--no-detect", "--no-ab"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\n  Original:  (unmeasurable)\n  Mastered:  (unmeasurable)\n"));
}

TEST(ConsoleTool, AFailingInputEndsTheRunAndKeepsEarlierOutputs) {
    TempDir tmp;
    song(tmp / "a.wav");
    // Sorted by name, the damaged file comes between two good ones, so the run has one result
    // behind it and one file ahead when it fails.
    testing::write_bytes(tmp / "b.wav", "not audio at all");
    song(tmp / "c.wav");
    auto r = tool({"master", tmp.path().string(), "--no-detect"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: b.wav: "));
    // Masters are written file by file. What was finished before the failure stays, and nothing
    // after it is started.
    EXPECT_TRUE(fs::exists(tmp / "mastered" / "a__mastered.wav"));
    EXPECT_FALSE(fs::exists(tmp / "mastered" / "c__mastered.wav"));

    auto analyze = tool({"analyze", (tmp / "b.wav").string()});
    EXPECT_EQ(analyze.exit_status, 1);
    EXPECT_THAT(analyze.err, HasSubstr("could not read audio"));
}

// Status 1 stands for a well-formed command that could not be carried out, in contrast to the
// status 2 of a command line that does not parse. The message goes to the error stream and the
// output stays empty.
TEST(ConsoleTool, MissingInputIsStatusOne) {
    TempDir tmp;
    const std::string missing = (tmp / "nope.wav").string();
    for (const char* cmd : {"analyze", "master"}) {
        auto r = tool({cmd, missing});
        EXPECT_EQ(r.exit_status, 1) << cmd;
        EXPECT_EQ(r.err, "Error: " + missing + " not found\n") << cmd;
        EXPECT_EQ(r.out, "") << cmd;
    }
}

TEST(ConsoleTool, CommandLinesThatDoNotParseAreStatusTwoWithUsage) {
    TempDir tmp;
    song(tmp / "song.wav");
    const std::string f = (tmp / "song.wav").string();
    // Covers a missing or unknown command, a missing path or option value, an unknown option,
    // values outside a fixed choice, numbers that do not parse, and an extra argument. "nan" and
    // "inf" parse as floating-point numbers but are refused, since a gain or ceiling has to be
    // finite.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"mix"},
        {"analyze"},
        {"analyze", f, "--bogus"},
        {"analyze", f, "--style", "loud"},
        {"master", f, "--bit-depth", "20"},
        {"master", f, "--bit-depth", "24.0"},
        {"master", f, "--target-lufs", "loud"},
        {"master", f, "--ceiling", "nan"},
        {"master", f, "--punch", "inf"},
        {"master", f, "--genre"},
        {"sidecar", "extra"},
    };
    for (const auto& args : cases) {
        auto r = tool(args);
        // Rebuilds the command line as text, so that a failure names the case it belongs to.
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.exit_status, 2) << shown << r.err;
        EXPECT_THAT(r.err, HasSubstr("Usage: velmora")) << shown;
        EXPECT_THAT(r.err, HasSubstr("velmora: error: ")) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
    // The arguments are checked as a whole before any work begins, so none of the rejected master
    // commands created the output folder.
    EXPECT_FALSE(fs::exists(tmp / "mastered"));

    // Asking for help is a success: status 0, with the text on standard output instead of the
    // error stream.
    auto help = tool({"master", "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_THAT(help.out, HasSubstr("--target-lufs"));
}

TEST(ConsoleTool, SidecarSubcommandRunsTheEngineProtocolLikeTheEngine) {
    TempDir tmp;
    // Four lines: a ping, a blank line, a line that is not JSON, and another ping. The blank line
    // gets no answer, the bad one gets an error, and the engine goes on reading after both.
    const std::string input = "{\"id\":\"1\",\"cmd\":\"ping\"}\n  \nnot json\n{\"id\":\"2\",\"cmd\":\"ping\"}\n";
    // Both runs keep their temporary files in the test's private folder.
    const std::map<std::string, std::string> env = {{"TMPDIR", tmp.path().string()}};
    auto tool_run = run_process({kTool, "sidecar"}, input, env);
    auto engine_run = run_process({VELMORA_SIDECAR_EXE}, input, env);
    EXPECT_EQ(tool_run.exit_status, 0);
    // The subcommand and the separate engine program must answer alike byte for byte, so either
    // can serve the same client.
    EXPECT_EQ(tool_run.out, engine_run.out);
    // Checks the first three events. The error carries an empty id because none could be read from
    // the bad line, and its wording is left open.
    EXPECT_EQ(tool_run.out.rfind(
                  "{\"event\":\"ready\",\"version\":\"1.3.10\"}\n"
                  "{\"id\":\"1\",\"event\":\"result\",\"data\":{\"pong\":true}}\n{\"id\":\"\",\"event\":\"error\",",
                  0),
              0u)
        << tool_run.out;
    // The import time differs from run to run, so the expected text is a pattern. regex_match has
    // to cover the whole error stream, which means that any further line there fails the test.
    const std::regex boot(
        "\\[sidecar\\] boot: interpreter up, importing DSP libs\n"
        "\\[sidecar\\] boot: imports done in [0-9]+\\.[0-9]{2}s\n");
    EXPECT_TRUE(std::regex_match(tool_run.err, boot)) << tool_run.err;
}

}  // namespace
}  // namespace velmora
