/*
 * Calls the sidecar's file commands directly as functions, JSON arguments in and a JSON result
 * out, on small files written to a temporary folder. A typical test writes a fixture, runs one
 * command and reads the output back through the library's reader, the soxi tool or raw bytes.
 * Refused requests go through handler_error, which turns what the command throws into a code and a
 * message to compare. encode and cleanup also take a progress callback; recording its calls shows
 * the order of the stages and how far a failing request got before it stopped.
 */
#include "velmora/sidecar/file_handlers.hpp"

#include "velmora/io/audio_files.hpp"
#include "velmora/io/audio_fixtures.hpp"
#include "velmora/sidecar/handler_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::sidecar {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::TempDir;

// Records progress reports in the order they arrive, as text that ElementsAre can compare. The
// function from fn() holds a pointer to this object, so the object must stay alive and in place
// for as long as the command may report. The callback's third argument is ignored.
struct Progress {
    std::vector<std::string> events;  // "stage" or "stage@percent"
    velmora::ProgressFn fn() {
        return [this](const std::string& stage, std::optional<double> percent, std::optional<std::string>) {
            events.push_back(percent ? stage + "@" + numfmt_percent(*percent) : stage);
        };
    }
    // Exactly 0 and 1 get short forms that are easy to write in an expectation; other values get
    // the six decimals of std::to_string, so 0.5 becomes "0.500000".
    static std::string numfmt_percent(double p) { return p == 0.0 ? "0.0" : p == 1.0 ? "1.0" : std::to_string(p); }
};

// Counts the direct children of a folder, subfolders included, without going into them. The empty
// braces are the end iterator. A folder that does not exist makes the iterator throw, which fails
// the test.
std::size_t entries(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// ---- probe_duration ---------------------------------------------------------------------

TEST(ProbeDuration, AnswersFromTheHeaderOfEveryFormat) {
    TempDir dir;
    const struct {
        const char* name;
        int format;
        std::size_t channels;
        int rate;
    } cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100},
        {"b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000},
        {"c.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2, 44100},
        {"d.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 96000},
        {"e.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 44100},
        {"f.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100},
        {"g.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 48000},
        {"h.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        // One and a half seconds at any of the rates: 44100 * 3 / 2 = 66150 frames, and 66150 /
        // 44100 is exactly 1.5. Multiplying before dividing keeps the integer arithmetic exact.
        const auto frames = static_cast<std::size_t>(c.rate) * 3 / 2;
        testing::write_fixture(path, c.format, testing::sine(frames, c.channels, c.rate), c.rate);
        const Json out = probe_duration({{"path", path.string()}});
        ASSERT_EQ(out.size(), 3u);
        // Pins the order of the keys too: in a JSON type that sorts its keys, "channels" would
        // come first.
        EXPECT_EQ(out.begin().key(), "duration_seconds");
        EXPECT_TRUE(out["duration_seconds"].is_number_float());
        EXPECT_EQ(out["sample_rate"], c.rate);
        EXPECT_EQ(out["channels"], c.channels);
        if (std::string(c.name) != "h.mp3") {
            EXPECT_DOUBLE_EQ(out["duration_seconds"].get<double>(), 1.5);
        } else {  // encoder delay and padding add a little
            EXPECT_NEAR(out["duration_seconds"].get<double>(), 1.5, 0.1);
        }
    }
}

TEST(ProbeDuration, Failures) {
    TempDir dir;
    testing::write_bytes(dir / "junk.wav", "not a sound file");
    // This file exists but holds no audio, and the expected answer is UNSUPPORTED_FORMAT, not
    // UNREADABLE. The extension is therefore judged before the content is opened.
    testing::write_bytes(dir / "mix.aifc", "whatever");
    const struct {
        Json args;
        const char* code;
        std::string message;
    } cases[] = {
        {{{"path", 5}}, "BAD_REQUEST", "args.path must be a string"},
        {Json::object(), "BAD_REQUEST", "args.path must be a string"},
        {{{"path", (dir / "nope.wav").string()}},
         "FILE_NOT_FOUND",
         "path does not exist: " + (dir / "nope.wav").string()},
        {{{"path", (dir / "mix.aifc").string()}},
         "UNSUPPORTED_FORMAT",
         "unsupported audio format '.aifc' \u2014 supported: WAV, FLAC, AIFF, OGG, MP3"},
    };
    for (const auto& c : cases) {
        const auto [code, message] = handler_error([&] { probe_duration(c.args); });
        EXPECT_EQ(code, c.code) << c.args;
        EXPECT_EQ(message, c.message);
    }
    // Kept out of the table because the message goes on with the path and the audio library's own
    // words, so just its beginning is compared.
    const auto [code, message] = handler_error([&] { probe_duration({{"path", (dir / "junk.wav").string()}}); });
    EXPECT_EQ(code, "UNREADABLE");
    EXPECT_THAT(message, StartsWith("could not read audio: Error opening '"));
}

// ---- copy_audio -------------------------------------------------------------------------

TEST(CopyAudio, ExtensionlessRiffKeepsBytesTimesAndMode) {
    TempDir dir;
    // With no extension to go by, the copy can be accepted only because the content is recognised
    // as RIFF.
    const auto src = dir / "song__mastered";
    testing::write_fixture(src, SF_FORMAT_WAV | SF_FORMAT_FLOAT, testing::sine(1000, 2));
    ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
    // The first entry is the access time and the second the modification time. The nonzero
    // nanoseconds make a copy that keeps whole seconds fail on a file system with finer
    // timestamps.
    const struct timespec times[2] = {{1600000000, 123456789}, {1700000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    const auto dst = dir / "exports" / "deep" / "song.wav";

    // Neither "exports" nor "deep" exists yet, so the command has to create the whole chain of
    // folders.
    const Json out = copy_audio({{"src", src.string()}, {"dst", dst.string()}});
    EXPECT_EQ(out, Json({{"ok", true}, {"path", dst.string()}}));
    EXPECT_EQ(testing::read_bytes(dst), testing::read_bytes(src));
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(src.c_str(), &a), 0);
    ASSERT_EQ(::stat(dst.c_str(), &b), 0);
    // The mask drops the file type bits that stat puts in the same field and leaves the
    // permissions.
    EXPECT_EQ(b.st_mode & 07777, 0640u);
    // Compared with what stat reports for the source, not with the constants above, so a file
    // system that rounds timestamps rounds both sides alike.
    EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
    EXPECT_EQ(b.st_mtim.tv_nsec, a.st_mtim.tv_nsec);

    // A second copy replaces the first.
    testing::write_bytes(dst, "stale");
    copy_audio({{"src", src.string()}, {"dst", dst.string()}});
    EXPECT_EQ(testing::read_bytes(dst), testing::read_bytes(src));
}

TEST(CopyAudio, Failures) {
    TempDir dir;
    testing::write_fixture(dir / "a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, testing::sine(100, 1));
    testing::write_bytes(dir / "notes", "plain text");
    // Two bytes are fewer than the four of a "RIFF" tag, so the content check meets a file that
    // ends inside the tag. It must give the same refusal as plain text.
    testing::write_bytes(dir / "tiny", "RI");
    testing::write_fixture(dir / "mix.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, testing::sine(100, 1));
    const std::string d = (dir / "out.wav").string();
    const struct {
        Json args;
        const char* code;
        std::string message;
    } cases[] = {
        {{{"src", (dir / "a.flac").string()}, {"dst", d}},
         "BAD_REQUEST",
         "copy_audio only supports WAV/AIFF sources, got .flac; use encode for FLAC/MP3"},
        {{{"src", (dir / "notes").string()}, {"dst", d}},
         "BAD_REQUEST",
         "copy_audio only supports WAV/AIFF sources, got .; use encode for FLAC/MP3"},
        {{{"src", (dir / "tiny").string()}, {"dst", d}},
         "BAD_REQUEST",
         "copy_audio only supports WAV/AIFF sources, got .; use encode for FLAC/MP3"},
        {{{"src", (dir / "gone.wav").string()}, {"dst", d}},
         "FILE_NOT_FOUND",
         "src does not exist: " + (dir / "gone.wav").string()},
        {{{"dst", d}}, "BAD_REQUEST", "args.src must be a string"},
        {{{"src", (dir / "mix.wav").string()}, {"dst", nullptr}}, "BAD_REQUEST", "args.dst must be a string"},
        {{{"src", (dir / "mix.wav").string()}, {"dst", (dir / "." / "mix.wav").string()}},
         "BAD_REQUEST",
         "args.dst must not be the source file: " + (dir / "." / "mix.wav").string()},
    };
    // The last row names the source again through an extra "." folder, so a comparison of the two
    // path strings would miss that they are the same file.
    for (const auto& c : cases) {
        const auto [code, message] = handler_error([&] { copy_audio(c.args); });
        EXPECT_EQ(code, c.code) << c.args;
        EXPECT_EQ(message, c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(d));
    // A hundred mono 16-bit frames are 200 bytes of samples plus the header, so a size above 100
    // shows that the refused copy onto itself did not truncate the file.
    EXPECT_GT(std::filesystem::file_size(dir / "mix.wav"), 100u);  // the source survived
}

// ---- encode -----------------------------------------------------------------------------

std::filesystem::path stereo_source(const TempDir& dir, std::size_t frames = 30000) {
    // Written as float at 48000 Hz, so the tests that export from it start from samples not yet
    // rounded to an integer depth, and at a rate other than 44100.
    const auto src = dir / "src.wav";
    testing::write_fixture(src, SF_FORMAT_WAV | SF_FORMAT_FLOAT, testing::sine(frames, 2, 48000, 440.0, 0.4), 48000);
    return src;
}

TEST(Encode, EachFormatReadsBackWithTheRightEncoding) {
    if (!testing::have_soxi()) GTEST_SKIP() << "soxi not installed";
    TempDir dir;
    const auto src = stereo_source(dir);
    // The rows also fix how knobs are read: a missing bit_depth means 24, the string "32" counts
    // as 32, and 16.7 is cut to 16. A null bits field marks the MP3 row, which has no sample width
    // to compare. A 32-bit AIFF holds floats, and soxi reports its type as "aifc".
    const struct {
        const char* name;
        Json knobs;
        const char* type;
        const char* bits;
        const char* subtype;
    } cases[] = {
        {"o16.wav", {{"format", "wav"}, {"bit_depth", 16}}, "wav", "16", "PCM_16"},
        {"o24.wav", {{"format", "wav"}}, "wav", "24", "PCM_24"},
        {"o32.wav", {{"format", "wav"}, {"bit_depth", "32"}}, "wav", "32", "FLOAT"},
        {"o16.aiff", {{"format", "aiff"}, {"bit_depth", 16.7}}, "aiff", "16", "PCM_16"},
        {"o32.aif", {{"format", "aiff"}, {"bit_depth", 32}}, "aifc", "32", "FLOAT"},
        {"o16.flac", {{"format", "flac"}, {"bit_depth", 16}, {"compression_level", 8}}, "flac", "16", "PCM_16"},
        {"o24.flac", {{"format", "flac"}, {"compression_level", 0}}, "flac", "24", "PCM_24"},
        // Knobs of other formats are not read.
        {"o.mp3",
         {{"format", "mp3"}, {"bitrate_kbps", 128}, {"bit_depth", "junk"}, {"compression_level", 99}},
         "mp3",
         nullptr,
         "MPEG_LAYER_III"},
        {"o.w.wav", {{"format", "wav"}, {"bitrate_kbps", 9999}, {"compression_level", -1}}, "wav", "24", "PCM_24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The "out" folder is not made here; the first export has to create it.
        const auto dst = dir / "out" / c.name;
        Json args = c.knobs;
        args["src"] = src.string();
        args["dst"] = dst.string();
        Progress progress;
        const Json out = encode(args, progress.fn());
        EXPECT_EQ(out, Json({{"ok", true}, {"path", dst.string()}}));
        EXPECT_THAT(progress.events, ElementsAre("reading", "encoding"));
        EXPECT_EQ(testing::soxi(dst, 't'), c.type);
        EXPECT_EQ(testing::soxi(dst, 'r'), "48000");
        EXPECT_EQ(testing::soxi(dst, 'c'), "2");
        if (c.bits) {
            EXPECT_EQ(testing::soxi(dst, 'b'), c.bits);
            EXPECT_EQ(testing::soxi(dst, 's'), "30000");
        } else {  // MP3: codec delay and padding change the count a little
            EXPECT_NEAR(std::stod(testing::soxi(dst, 's')), 30000.0, 3000.0);
        }
        EXPECT_EQ(read_audio_info(dst).subtype, c.subtype);
    }
    // The names in the table are all different, so each row leaves exactly one file and a leftover
    // would raise the count.
    EXPECT_EQ(entries(dir / "out"), std::size(cases));  // no temporary files left behind
}

TEST(Encode, ReadsEverySourceFormatByContent) {
    TempDir dir;
    const struct {
        const char* name;
        int format;
        std::size_t channels;
    } sources[] = {
        {"s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1},
        {"s.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2},
        {"s.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2},
        {"s.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1},
        {"s.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2},
        {"s_without_extension", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2},
    };
    for (const auto& c : sources) {
        SCOPED_TRACE(c.name);
        const auto src = dir / c.name;
        // The name without an extension and the lossy formats go through the same path: the source
        // is decoded by what it contains and written as 16-bit FLAC.
        testing::write_fixture(src, c.format, testing::sine(20000, c.channels));
        const auto dst = dir / (std::string(c.name) + ".out.flac");
        encode({{"src", src.string()}, {"dst", dst.string()}, {"format", "flac"}, {"bit_depth", 16}}, nullptr);
        // The output is compared with the decoded source, not with the sine it was made from. Loss
        // from writing the Vorbis or MP3 fixture is thus on both sides, and what remains is the
        // 16-bit rounding and dither, for which two steps of 1/32768 are allowed.
        const auto [in, in_rate] = read_audio(src);
        const auto [out, out_rate] = read_audio(dst);
        EXPECT_EQ(out_rate, in_rate);
        EXPECT_EQ(out.channels(), c.channels);
        // Has to stop the test on a mismatch, because the loop below indexes both buffers by the
        // length of one.
        ASSERT_EQ(out.frames(), in.frames());
        for (std::size_t i = 0; i < out.samples().size(); ++i)
            ASSERT_NEAR(out.samples()[i], in.samples()[i], 2.0 / 32768) << i;
    }
}

TEST(Encode, Mp3QualityFollowsTheBitrate) {
    // The three expected points lie on 1 - kbps / 320: 128 gives 1 - 0.4 = 0.6, and 32 gives 1 -
    // 0.1 = 0.9. A higher bitrate means a smaller number.
    EXPECT_DOUBLE_EQ(mp3_quality_for_bitrate(320), 0.0);
    EXPECT_DOUBLE_EQ(mp3_quality_for_bitrate(128), 0.6);
    EXPECT_DOUBLE_EQ(mp3_quality_for_bitrate(32), 0.9);
}

TEST(Encode, HotFloatSamplesClipToFullScaleAtSixteenBits) {
    TempDir dir;
    const auto src = dir / "hot.wav";
    FloatBuffer hot(2000, 1);
    // Both values lie above the largest 16-bit sample, 32767 / 32768. Without clipping, 1.5 would
    // scale to 49152 and wrap to -16384, which reads back as -0.5 and fails the check below.
    for (std::size_t i = 0; i < hot.frames(); ++i) hot(i, 0) = i % 2 ? 1.5f : 1.0f;
    testing::write_fixture(src, SF_FORMAT_WAV | SF_FORMAT_FLOAT, hot);
    for (const char* fmt : {"wav", "flac"}) {
        const auto dst = dir / (std::string("out.") + fmt);
        encode({{"src", src.string()}, {"dst", dst.string()}, {"format", fmt}, {"bit_depth", 16}}, nullptr);
        const auto [back, rate] = read_audio(dst);
        ASSERT_EQ(back.frames(), 2000u);
        // The allowance of two 16-bit steps covers the missing step at full scale and any dither
        // that pulls a sample down.
        for (float s : back.samples()) ASSERT_NEAR(s, 1.0f, 2.0f / 32768) << fmt;
    }
}

TEST(Encode, DitherMakesSixteenBitRunsDiffer) {
    TempDir dir;
    const auto src = stereo_source(dir, 8000);
    // Each row runs twice with the same source and knobs, so different bytes can come only from
    // noise that changes from run to run. Dither is on by default at 16 bits, a 0 turns it off
    // like false, and 24-bit output gets none.
    const struct {
        Json knobs;
        bool differ;
    } cases[] = {
        {{{"format", "wav"}, {"bit_depth", 16}}, true},
        {{{"format", "flac"}, {"bit_depth", 16}}, true},
        {{{"format", "wav"}, {"bit_depth", 16}, {"dither", false}}, false},
        {{{"format", "aiff"}, {"bit_depth", 16}, {"dither", 0}}, false},
        {{{"format", "wav"}, {"bit_depth", 24}}, false},
    };
    for (const auto& c : cases) {
        std::string ext = c.knobs["format"].get<std::string>();
        std::string bytes[2];
        for (int run = 0; run < 2; ++run) {
            const auto dst = dir / ("run" + std::to_string(run) + "." + ext);
            Json args = c.knobs;
            args["src"] = src.string();
            args["dst"] = dst.string();
            encode(args, nullptr);
            // Read straight after the run, because several rows share an extension and later rows
            // write to the same names.
            bytes[run] = testing::read_bytes(dst);
        }
        EXPECT_EQ(bytes[0] != bytes[1], c.differ) << c.knobs;
    }
}

TEST(Encode, KnobFailuresComeAfterBothReportsAndTouchNothing) {
    TempDir dir;
    const auto src = stereo_source(dir, 1000);
    const auto dst = dir / "export" / "out.mp3";
    // The messages show two ways of reading a knob. The bitrate is checked as it came, so the
    // string '320' is refused and shown in quotes, while a bit depth is converted first, so "20"
    // is refused as the number 20.
    const struct {
        Json knobs;
        std::string message;
    } cases[] = {
        {{{"format", "mp3"}, {"bitrate_kbps", 400}}, "args.bitrate_kbps must be 32-320, got 400"},
        {{{"format", "mp3"}, {"bitrate_kbps", "320"}}, "args.bitrate_kbps must be 32-320, got '320'"},
        {{{"format", "mp3"}, {"bitrate_kbps", 31.5}}, "args.bitrate_kbps must be 32-320, got 31.5"},
        {{{"format", "flac"}, {"bit_depth", 32}}, "FLAC bit_depth must be 16 or 24, got 32"},
        {{{"format", "flac"}, {"compression_level", 9}}, "args.compression_level must be 0-8, got 9"},
        {{{"format", "wav"}, {"bit_depth", 8}}, "bit_depth must be 16, 24, or 32, got 8"},
        {{{"format", "aiff"}, {"bit_depth", "20"}}, "bit_depth must be 16, 24, or 32, got 20"},
    };
    for (const auto& c : cases) {
        Json args = c.knobs;
        args["src"] = src.string();
        args["dst"] = dst.string();
        Progress progress;
        const auto [code, message] = handler_error([&] { encode(args, progress.fn()); });
        EXPECT_EQ(code, "BAD_REQUEST");
        EXPECT_EQ(message, c.message);
        // Both stages are reported although nothing gets encoded: the source has been read by the
        // time the knobs are checked.
        EXPECT_THAT(progress.events, ElementsAre("reading", "encoding"));
        // The folder for the export must still be missing, so the knobs are checked before it is
        // created.
        EXPECT_FALSE(std::filesystem::exists(dst.parent_path()));
    }
}

TEST(Encode, RequestFailures) {
    TempDir dir;
    const auto src = stereo_source(dir, 1000);
    testing::write_bytes(dir / "junk.wav", "no audio here");
    const std::string d = (dir / "o.wav").string();
    // The reports field tells how far a request got. Bad arguments, a missing source and a
    // destination equal to the source are refused before the first report, while the junk file
    // fails after "reading" has been announced.
    const struct {
        Json args;
        const char* code;
        std::string message;
        std::size_t reports;
    } cases[] = {
        {{{"dst", d}, {"format", "wav"}}, "BAD_REQUEST", "args.src must be a string", 0},
        {{{"src", (dir / "x.wav").string()}, {"dst", d}, {"format", "wav"}},
         "FILE_NOT_FOUND",
         "src does not exist: " + (dir / "x.wav").string(),
         0},
        {{{"src", src.string()}, {"format", "wav"}}, "BAD_REQUEST", "args.dst must be a string", 0},
        {{{"src", src.string()}, {"dst", d}}, "BAD_REQUEST", "args.format must be a string", 0},
        {{{"src", src.string()}, {"dst", d}, {"format", "ogg"}},
         "BAD_REQUEST",
         "args.format must be 'mp3', 'flac', 'wav', or 'aiff', got 'ogg'",
         0},
        {{{"src", src.string()}, {"dst", src.string()}, {"format", "wav"}},
         "BAD_REQUEST",
         "args.dst must not be the source file: " + src.string(),
         0},
        {{{"src", (dir / "junk.wav").string()}, {"dst", d}, {"format", "wav"}},
         "UNREADABLE",
         "could not read audio: Error opening '" + (dir / "junk.wav").string() + "': ",
         1},
    };
    for (const auto& c : cases) {
        Progress progress;
        const auto [code, message] = handler_error([&] { encode(c.args, progress.fn()); });
        EXPECT_EQ(code, c.code) << c.args;
        // A prefix is enough here because the junk row ends in the audio library's own description
        // of the problem.
        EXPECT_THAT(message, StartsWith(c.message));
        EXPECT_EQ(progress.events.size(), c.reports);
    }
    EXPECT_FALSE(std::filesystem::exists(d));
}

TEST(Encode, AFailedExportLeavesTheExistingFileIntact) {
    TempDir dir;
    const auto src = stereo_source(dir, 1000);
    const auto dst = dir / "keep.xyz";  // a "wav" destination whose extension names no container
    testing::write_bytes(dst, "earlier export");
    // The failure arrives as a plain ValueError, not as a handler error with a code, so the test
    // catches the type itself.
    EXPECT_THROW(encode({{"src", src.string()}, {"dst", dst.string()}, {"format", "wav"}}, nullptr), ValueError);
    EXPECT_EQ(testing::read_bytes(dst), "earlier export");
    // The source and the earlier export are the two entries; a temporary file left by the failed
    // run would be a third.
    EXPECT_EQ(entries(dir.path()), 2u);

    // A successful one replaces it.
    const auto wav = dir / "keep.wav";
    testing::write_bytes(wav, "earlier export");
    encode({{"src", src.string()}, {"dst", wav.string()}, {"format", "wav"}}, nullptr);
    EXPECT_EQ(read_audio_info(wav).frames, 1000);
    EXPECT_EQ(entries(dir.path()), 3u);
}

// ---- cleanup ----------------------------------------------------------------------------

// Two seconds of low tones, with 20 single-sample clicks in the left channel when asked.
FloatBuffer tones_with_clicks(bool clicks) {
    // 88200 frames at 44100 Hz are the two seconds. The tones are low and smooth, so a jump within
    // one sample stands out from them.
    FloatBuffer b(88200, 2);
    for (std::size_t f = 0; f < b.frames(); ++f) {
        const double t = static_cast<double>(f) / 44100;
        b(f, 0) = static_cast<float>(0.3 * std::sin(2 * M_PI * 60 * t) + 0.1 * std::sin(2 * M_PI * 150 * t));
        b(f, 1) = static_cast<float>(0.3 * std::sin(2 * M_PI * 80 * t + 1.0));
    }
    // The clicks sit 4200 frames apart, from frame 2000 to 2000 + 4200 * 19 = 81800, well inside
    // the buffer. Their sign alternates so that both directions are tried. Tone and click together
    // can pass 1.0, which the float fixture stores without clipping.
    if (clicks)
        for (std::size_t k = 0; k < 20; ++k) b(2000 + 4200 * k, 0) += (k % 2 ? -0.7f : 0.7f);
    return b;
}

TEST(Cleanup, RepairsInjectedClicksAndVersionsItsOutput) {
    TempDir dir;
    const auto src = dir / "side A.wav";
    testing::write_fixture(src, SF_FORMAT_WAV | SF_FORMAT_FLOAT, tones_with_clicks(true));
    // The same tones without the clicks are what the repaired file is measured against.
    const FloatBuffer clean = tones_with_clicks(false);

    const char* names[] = {"side A__cleaned.wav", "side A__cleaned_v2.wav", "side A__cleaned_v3.wav"};
    for (const char* name : names) {
        Progress progress;
        // The same input is cleaned three times, and each run must pick the next free name. The
        // extra "." in the path shows that input_path comes back normalised while output_path
        // keeps the folder as the caller spelled it.
        const Json out = cleanup({{"path", (dir.path() / "." / "side A.wav").string()}}, progress.fn());
        EXPECT_THAT(progress.events, ElementsAre("reading", "cleanup@0.0", "cleanup@1.0", "writing"));
        std::vector<std::string> keys;
        for (const auto& [k, v] : out.items()) keys.push_back(k);
        // ElementsAre compares in sequence, so the order of the keys in the answer is part of the
        // check.
        EXPECT_THAT(keys, ElementsAre("input_path", "output_path", "click_count", "sample_rate", "channels"));
        EXPECT_EQ(out["input_path"], src.string());
        EXPECT_EQ(out["output_path"], (dir.path() / "." / name).string());
        EXPECT_EQ(out["click_count"], 20);
        EXPECT_EQ(out["sample_rate"], 44100);
        EXPECT_EQ(out["channels"], 2);
    }
    const auto cleaned = dir / names[0];
    EXPECT_EQ(read_audio_info(cleaned).subtype, "PCM_24");
    const auto [back, rate] = read_audio(cleaned);
    ASSERT_EQ(back.frames(), clean.frames());
    double worst = 0.0;
    for (std::size_t i = 0; i < back.samples().size(); ++i)
        worst = std::max(worst, static_cast<double>(std::fabs(back.samples()[i] - clean.samples()[i])));
    // The injected clicks are 0.7 high, so one left in place would exceed this limit seventy times
    // over. The limit also holds for untouched samples and for the right channel, so the repair
    // may not disturb the rest.
    EXPECT_LT(worst, 0.01);

    // overwrite reuses the plain name.
    const Json again = cleanup({{"path", src.string()}, {"overwrite", true}}, nullptr);
    EXPECT_EQ(again["output_path"], cleaned.string());
    // The source and the three versions; overwriting must add no fourth output and leave no
    // temporary file.
    EXPECT_EQ(entries(dir.path()), 4u);
}

TEST(Cleanup, OutputFolderAndBitDepth) {
    TempDir dir;
    const auto src = dir / "mono.flac";
    FloatBuffer mono(20000, 1);
    for (std::size_t f = 0; f < mono.frames(); ++f) mono(f, 0) = static_cast<float>(0.2 * std::sin(f * 0.01));
    testing::write_fixture(src, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, mono);
    const auto out_dir = dir / "made" / "here";
    // Thirty-two bits means integer PCM_32 here, whereas encode writes 32-bit WAV as float.
    const struct {
        Json bit_depth;
        const char* subtype;
    } cases[] = {{16, "PCM_16"}, {"24", "PCM_24"}, {32, "PCM_32"}};
    for (const auto& c : cases) {
        // A 1 for overwrite counts as true. All the rows therefore write to the same name, and the
        // subtype read below is that of the row just run.
        const Json out = cleanup(
            {{"path", src.string()}, {"output_dir", out_dir.string()}, {"bit_depth", c.bit_depth}, {"overwrite", 1}},
            nullptr);
        EXPECT_EQ(out["output_path"], (out_dir / "mono__cleaned.wav").string());
        EXPECT_EQ(out["channels"], 1);
        // A smooth tone must not be mistaken for clicks.
        EXPECT_EQ(out["click_count"], 0);
        EXPECT_EQ(read_audio_info(out_dir / "mono__cleaned.wav").subtype, c.subtype);
    }
}

TEST(Cleanup, Failures) {
    TempDir dir;
    testing::write_bytes(dir / "junk.wav", "no audio");
    testing::write_fixture(dir / "ok.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, testing::sine(1000, 1));
    // A plain file used as a parent folder makes creating "sub" beneath it fail, whatever the
    // user's permissions.
    testing::write_bytes(dir / "blocker", "a file where a folder should be");
    const std::string ok = (dir / "ok.wav").string();
    const struct {
        Json args;
        const char* code;
        std::string message;
    } cases[] = {
        {{{"path", ok}, {"bit_depth", 20}}, "BAD_REQUEST", "bit_depth must be 16, 24, or 32, got 20"},
        {{{"path", ok}, {"output_dir", 7}}, "BAD_REQUEST", "args.output_dir must be a string"},
        {{{"path", (dir / "none.wav").string()}},
         "FILE_NOT_FOUND",
         "path does not exist: " + (dir / "none.wav").string()},
        {{{"path", (dir / "junk.wav").string()}}, "UNREADABLE", "could not read audio: Error opening '"},
        {{{"path", ok}, {"output_dir", (dir / "blocker" / "sub").string()}},
         "WRITE_FAILED",
         "could not create output_dir: "},
    };
    for (const auto& c : cases) {
        const auto [code, message] = handler_error([&] { cleanup(c.args, nullptr); });
        EXPECT_EQ(code, c.code) << c.args;
        // Prefixes are compared because some messages end in a path or in the system's own words.
        EXPECT_THAT(message, StartsWith(c.message));
    }
}

TEST(Cleanup, AFolderInTheWayIsAWriteFailure) {
    TempDir dir;
    testing::write_fixture(dir / "t.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, testing::sine(1000, 1));
    // A folder under the output's name cannot be replaced by renaming a file onto it. The
    // overwrite flag in the call below keeps the command on that plain name.
    std::filesystem::create_directory(dir / "t__cleaned.wav");
    const auto [code, message] = handler_error([&] {
        cleanup({{"path", (dir / "t.wav").string()}, {"overwrite", true}}, nullptr);
    });
    EXPECT_EQ(code, "WRITE_FAILED");
    EXPECT_THAT(message, StartsWith("output write failed: filesystem error: cannot rename: Is a directory"));
    // The folder must outlast the failed rename.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "t__cleaned.wav"));
}

TEST(Cleanup, AllVersionsTakenIsAWriteFailure) {
    TempDir dir;
    testing::write_fixture(dir / "t.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, testing::sine(1000, 1));
    testing::write_bytes(dir / "t__cleaned.wav", "");
    // Together with the plain name this takes 99 names. _v100 would be free, but the command is
    // expected to give up after _v99.
    for (int v = 2; v <= 99; ++v) testing::write_bytes(dir / ("t__cleaned_v" + std::to_string(v) + ".wav"), "");
    const auto [code, message] = handler_error([&] { cleanup({{"path", (dir / "t.wav").string()}}, nullptr); });
    EXPECT_EQ(code, "WRITE_FAILED");
    EXPECT_EQ(message, "too many versions for t__cleaned in " + dir.path().string());
}

// A WAV header announcing more samples than the memory budget allows, backed by a sparse file
// so the test costs no disk space.
TEST(Cleanup, RefusesFilesAboveTheMemoryBudget) {
    TempDir dir;
    const auto path = dir / "huge.wav";
    // This is 2^26 + 1. The budget in the message, 3221225472 bytes, divided by 2^26 frames is 48
    // bytes a frame, or 24 for each of the two channels' samples.
    const std::uint32_t frames = 67108865;  // stereo, 16-bit: one frame over the budget
    // Four bytes a frame make 268435460, which still fits the 32-bit size fields of the header.
    const std::uint32_t data_bytes = frames * 4;
    std::string h = "RIFF";
    // Appends a number low byte first, the order RIFF uses, whatever the byte order of the
    // machine; 16 becomes 10 00 00 00 in hex.
    auto u32 = [&h](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto u16 = [&h](std::uint16_t v) {
        h += static_cast<char>(v & 0xFF);
        h += static_cast<char>(v >> 8);
    };
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make 36, plus the samples.
    u32(36 + data_bytes);
    h += "WAVEfmt ";
    // The format chunk has a 16-byte body: integer PCM, two channels, the sample rate, bytes per
    // second, 4 bytes per frame and 16 bits per sample. Order and widths are fixed by the format.
    u32(16);
    u16(1);
    u16(2);
    u32(44100);
    u32(44100 * 4);
    u16(4);
    u16(16);
    h += "data";
    u32(data_bytes);
    testing::write_bytes(path, h);
    // Lengthens the file to the size its header announces, so that the refusal is about memory and
    // not about a cut-off file. The added range reads as zeros.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(h.size()) + data_bytes), 0);

    Progress progress;
    const auto [code, message] = handler_error([&] { cleanup({{"path", path.string()}}, progress.fn()); });
    // The file itself is readable, so the refusal carries the command's own code and not
    // UNREADABLE.
    EXPECT_EQ(code, "CLEANUP_FAILED");
    EXPECT_EQ(message,
              "file too large for cleanup: 67108865 frames x 2 channels exceeds the in-memory budget of "
              "3221225472 bytes");
    // The refusal has to come before the repair starts: no "cleanup" stage is reported.
    EXPECT_THAT(progress.events, ElementsAre("reading"));
}

}  // namespace
}  // namespace velmora::sidecar

namespace velmora::sidecar {
namespace {

TEST(EncodeHandler, Mp3ExportsOfConvertedRatesLeakNothing) {
    TempDir tmp;
    const auto src = tmp / "hi.wav";
    // MP3 has no 96000 Hz rate, so each export has to go through the rate converter as well as the
    // encoder.
    testing::write_fixture(src, SF_FORMAT_WAV | SF_FORMAT_PCM_24, testing::sine(9600, 2, 96000), 96000);
    const Json args = {{"src", src.string()}, {"dst", (tmp / "hi.mp3").string()}, {"format", "mp3"}};
    // This first run also lets the libraries make allocations they keep for the life of the
    // process, so these are already part of the starting figure.
    EXPECT_EQ(encode(args, {})["ok"], true);
    // glibc's count of heap bytes in use. Comparing it before and after shows memory that was
    // never given back.
    const std::size_t before = ::mallinfo2().uordblks;
    for (int i = 0; i < 20; ++i) encode(args, {});
    const std::size_t after = ::mallinfo2().uordblks;
    // An encoder or a rate converter left open holds hundreds of kilobytes; twenty of them
    // would be megabytes.
    EXPECT_LT(after > before ? after - before : 0, std::size_t{1} << 20);
}

}  // namespace
}  // namespace velmora::sidecar
