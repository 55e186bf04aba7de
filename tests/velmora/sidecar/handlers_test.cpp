/*
 * Checks the command handlers by calling them in-process, with no engine running. Failures are
 * checked through one helper that compares both the error code and the exact message, so rewording
 * a message breaks these tests. Tests that touch the disk work inside their own temporary folder,
 * while the preview folder's path is state held behind free functions and shared by whatever runs
 * in the same process.
 */
#include "velmora/sidecar/handlers.hpp"

#include "support/temp_dir.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/sidecar/args.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using velmora::Json;
using namespace velmora::sidecar;

namespace {
const velmora::ProgressFn kNoProgress = [](const std::string&, std::optional<double>, std::optional<std::string>) {};

// Only a HandlerError is caught; another exception type escapes and fails the calling test. A
// normal return is recorded as a failure without aborting, so later checks still run.
void expect_handler_error(const std::function<void()>& f, const char* code, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no failure, expected " << message;
    } catch (const velmora::HandlerError& e) {
        EXPECT_STREQ(e.code_text(), code);
        EXPECT_EQ(e.what(), message);
    }
}
}  // namespace

// Names match case-sensitively, so "Ping" is unknown. The quoted name switches to double quotes
// when it contains an apostrophe.
TEST(Dispatch, PingIgnoresArgsAndUnknownNamesAreQuoted) {
    EXPECT_EQ(dispatch("ping", Json{{"anything", 1}}, kNoProgress).dump(), R"({"pong":true})");
    expect_handler_error([] { dispatch("Ping", Json::object(), kNoProgress); }, "BAD_REQUEST", "unknown cmd: 'Ping'");
    expect_handler_error([] { dispatch("xyz", Json::object(), kNoProgress); }, "BAD_REQUEST", "unknown cmd: 'xyz'");
    expect_handler_error([] { dispatch("it's", Json::object(), kNoProgress); }, "BAD_REQUEST", "unknown cmd: \"it's\"");
}

TEST(Args, SharedChecks) {
    expect_handler_error([] { require_str(Json{{"path", 3}}, "path"); }, "BAD_REQUEST", "args.path must be a string");
    expect_handler_error(
        [] {
            require_str(Json{{"dst", nullptr}}, "dst");
        },
        "BAD_REQUEST", "args.dst must be a string");
    expect_handler_error([] { require_str(Json::object(), "src"); }, "BAD_REQUEST", "args.src must be a string");
    expect_handler_error(
        [] {
            resolve_input_path(Json{{"path", "/no/such/file.wav"}});
        },
        "FILE_NOT_FOUND", "path does not exist: /no/such/file.wav");
    testsupport::TempDir dir;
    EXPECT_EQ(resolve_input_path(Json{{"path", dir.path().string()}}), dir.path());  // a folder exists too

    struct Depth {
        const char* json;
        long long want;
    };
    // Numbers are cut toward zero, so -16.5 gives -16 and not -17. Strings may carry outer spaces
    // but must hold a whole number: 24.9 passes as a number, while "1.5" below is refused as text.
    for (const Depth& d : {Depth{"24", 24}, Depth{"24.9", 24}, Depth{"-16.5", -16}, Depth{"\"16\"", 16},
                           Depth{"\" 32 \"", 32}, Depth{"true", 1}})
        EXPECT_EQ(to_bit_depth(Json::parse(d.json)), d.want) << d.json;
    for (const char* bad : {"\"16bit\"", "\"\"", "null", "[16]", "\"1.5\"", "\"1__6\"", "\"16_\"", "{}"})
        EXPECT_EQ(to_bit_depth(Json::parse(bad)), std::nullopt) << bad;
}

TEST(PruneArtifacts, KeepsOnlyWhatTheLatestMasterWrote) {
    testsupport::TempDir dir;
    for (const char* name : {"song__mastered", "song__mastered_v2.wav", "song__ref_ab.wav", "song__mastered_v3.wav",
                             "songbird__mastered.wav", "song_mastered.wav", "other.wav"})
        std::ofstream(dir / name) << "x";
    // The kept paths may be given relative or through a link; they are compared resolved.
    fs::create_directory(dir / "via");
    // The link points back at the folder itself, so via/link/song__mastered_v3.wav and
    // song__mastered_v3.wav are one file; comparing the paths as text would delete it.
    fs::create_directory_symlink(dir.path(), dir / "via" / "link");
    prune_old_artifacts(dir.path(), "song", {dir / "song__ref_ab.wav", dir / "via" / "link" / "song__mastered_v3.wav"});
    EXPECT_FALSE(fs::exists(dir / "song__mastered"));
    EXPECT_FALSE(fs::exists(dir / "song__mastered_v2.wav"));
    for (const char* kept :
         {"song__ref_ab.wav", "song__mastered_v3.wav", "songbird__mastered.wav", "song_mastered.wav", "other.wav"})
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;

    // A folder that matches cannot be unlinked as a file: it is skipped, not fatal.
    fs::create_directories(dir / "song__mastered_dir" / "inner");
    // The inner folder keeps song__mastered_dir non-empty, so a plain non-recursive remove fails
    // on it too.
    EXPECT_NO_THROW(prune_old_artifacts(dir.path(), "song", {}));
    EXPECT_THROW(prune_old_artifacts(dir / "missing", "song", {}), fs::filesystem_error);
}

TEST(PreviewDir, RemovedOnRequest) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "velmora_preview_x" / "a");
    set_preview_dir(dir / "velmora_preview_x");
    // Must be fatal: remove_preview_dir takes no argument and deletes whatever path is stored.
    ASSERT_EQ(preview_dir(), dir / "velmora_preview_x");
    remove_preview_dir();
    EXPECT_FALSE(fs::exists(dir / "velmora_preview_x"));
    remove_preview_dir();  // already gone: no failure
}
