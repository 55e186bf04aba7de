// The engine as the desktop program drives it, given what a careless or hostile user gives it:
// undecodable and deeply nested lines, files that are not files, damaged samples, full disks,
// long names and kills. Every line gets an answer, the engine keeps answering, and no file the
// user already had is damaged.
#include "velmora/io/audio_fixtures.hpp"
#include "velmora/sidecar/live_engine.hpp"
#include "velmora/sidecar/nesting.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using velmora::Json;
using velmora::testing::LiveEngine;
using velmora::testing::request;
using velmora::testing::TempDir;

namespace {

using velmora::testing::nested;

// The arguments go through a shell unquoted, so paths put into them must hold no spaces or shell
// characters. The assertion ends this helper alone: a failed sox marks the test as failed, but the
// caller runs on with the file missing, and sox's own words are dropped, so the printed arguments
// are the clue.
void sox(const std::string& args) { ASSERT_EQ(std::system(("sox " + args + " 2>/dev/null").c_str()), 0) << args; }

// A float WAV holding `samples` interleaved over `channels`.
void write_float_wav(const fs::path& path, const std::vector<float>& samples, int channels, int rate = 44100) {
    // For writing, libsndfile takes rate, channels and format from this struct, so all three must
    // be set before sf_open. Zeroing it first keeps the remaining fields from holding stray
    // values.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    // sf_writef_float counts frames, not single samples, hence the division: 176400 floats over 2
    // channels are 88200 frames, two seconds at 44100 Hz. The vector's size should be a multiple
    // of `channels`, since a remainder is dropped.
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
}

// Every sample of a file, decoded by libsndfile.
std::vector<float> decoded(const fs::path& path, SF_INFO* info_out = nullptr) {
    // libsndfile wants the format field to be 0 when it opens a file for reading and is to find
    // the format itself, so the zeroing is needed and not mere tidiness.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    // A file that does not open gives an empty vector and leaves `info_out` as the caller had it.
    // Callers lean on both: emptiness means "not a readable sound file", and a zeroed SF_INFO then
    // fails their format comparison.
    if (f == nullptr) return {};
    std::vector<float> out;
    std::vector<float> chunk(4096 * static_cast<std::size_t>(info.channels));
    // Reads until libsndfile returns nothing instead of going by the frame count in the header, so
    // the result is what really decodes. The last block is usually short, and just its first `got
    // * channels` values are fresh; the rest of the buffer is left over from the block before.
    for (sf_count_t got; (got = sf_readf_float(f, chunk.data(), 4096)) > 0;)
        out.insert(out.end(), chunk.begin(), chunk.begin() + got * info.channels);
    sf_close(f);
    if (info_out) *info_out = info;
    return out;
}

// Names in a folder (hidden ones included).
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Points the engine's temporary folder into the test's own folder. Tests that list that folder,
// plant leftovers in it or start a second engine on it depend on this, and parallel tests stay out
// of each other's way.
std::map<std::string, std::string> engine_env(const TempDir& tmp) { return {{"TMPDIR", tmp.path().string()}}; }

// The smallest report these tests send: a proposal with no stage in it. The requests that succeed
// with it show that the stages may be left out, so a refusal in a test that uses it comes from the
// other arguments or the source.
const Json kReport = Json{{"proposed", Json::object()}};

// Folds the three outcomes (silence, a result, an error code) into one string, so that one
// comparison covers them and a failure prints which one came. An answer that is not a result must
// carry a text `code`.
std::string code_of(const std::optional<Json>& answer) {
    if (!answer) return "no answer";
    if ((*answer)["event"] == "result") return "result";
    return (*answer)["code"].get<std::string>();
}

// Gives an empty string when there is no answer or no message, so it can be used in the failure
// text of any check, results included.
std::string message_of(const std::optional<Json>& answer) {
    return answer && answer->contains("message") ? (*answer)["message"].get<std::string>() : "";
}

}  // namespace

// The cases are raw text and not built with request(), because some of them cannot exist as a JSON
// value: 1e400 overflows a double, so the parser would refuse it on the test's side before the
// engine ever saw it.
TEST(Hardening, EveryLineIsAnsweredAndTheEngineKeepsAnswering) {
    TempDir tmp;
    const fs::path wav = tmp / "tone.wav";
    sox("-n -r 44100 -c 1 -b 16 " + wav.string() + " synth 0.5 sine 440");
    struct Case {
        std::string line;
        std::string code;
        // Compared as a prefix, because the tail of a message may quote the offending value up to
        // wherever the engine cuts it.
        std::string message_start;
    };
    const std::string p = wav.string();
    // The path is pasted into the JSON text without escaping, so it must hold no quote or
    // backslash. The first group goes far past the bound of 128 levels, at 10000 and 100000. The
    // nesting of 120 stays under it even with the two objects around it, so that line parses and
    // it is the `mode` check that refuses it.
    const std::vector<Case> cases = {
        {R"({"id":"a","cmd":"ping","args":{"x":1e400}})", "BAD_REQUEST", "invalid JSON: number overflow"},
        {R"({"id":"a","cmd":"analyze","args":{"path":")" + p + R"(","mode":)" + nested("[", "", "]", 10000) + "}}",
         "BAD_REQUEST", "invalid JSON: nested deeper than 128 levels"},
        {R"({"id":"a","cmd":"analyze","args":{"path":")" + p + R"(","style":)" + nested("{\"a\":", "1", "}", 10000) +
             "}}",
         "BAD_REQUEST", "invalid JSON: nested deeper than 128 levels"},
        {R"({"id":"a","cmd":"encode","args":{"src":")" + p + R"(","dst":"x.mp3","format":"mp3","bitrate_kbps":)" +
             nested("[", "", "]", 10000) + "}}",
         "BAD_REQUEST", "invalid JSON: nested deeper than 128 levels"},
        {R"({"id":"a","cmd":"master","args":{"path":")" + p + R"(","report":)" +
             nested("{\"proposed\":", "{}", "}", 100000) + "}}",
         "BAD_REQUEST", "invalid JSON: nested deeper than 128 levels"},
        // Within the bound, the value is quoted in the error text, cut short.
        {R"({"id":"b","cmd":"analyze","args":{"path":")" + p + R"(","mode":)" + nested("[", "", "]", 120) + "}}",
         "BAD_REQUEST", "mode must be 'digital' or 'vinyl', got [[[["},
        {R"({"id":"b","cmd":"encode","args":{"src":")" + p + R"(","dst":"x.mp3","format":"mp3","bitrate_kbps":")" +
             std::string(100000, 'k') + "\"}}",
         "BAD_REQUEST", "args.bitrate_kbps must be 32-320, got 'kkkk"},
    };
    // One engine serves all the cases on purpose: damage done by one line would show up in the
    // answers to the next.
    LiveEngine engine(engine_env(tmp));
    for (const auto& c : cases) {
        const auto answer = engine.ask(c.line);
        ASSERT_TRUE(answer) << "no answer to " << c.line.substr(0, 80);
        EXPECT_EQ(code_of(answer), c.code) << c.line.substr(0, 80);
        // rfind with position 0 looks at the very start and nowhere else, so it returns 0 for a
        // message that begins with the text and npos for one that does not.
        EXPECT_EQ(message_of(answer).rfind(c.message_start, 0), 0u) << message_of(answer).substr(0, 120);
        // The bound is in bytes and matters for the case with 100000 letters k: its message must
        // quote the value, yet come nowhere near the length of the value.
        EXPECT_LE(message_of(answer).size(), 300u);
        // An answer to the bad line alone does not show that the engine survived it. The ping
        // does, and comparing the whole object also catches extra keys or an id carried over from
        // the line before.
        const auto pong = engine.ask(R"({"id":"p","cmd":"ping"})");
        ASSERT_TRUE(pong) << "engine gone after " << c.line.substr(0, 80);
        EXPECT_EQ(*pong, Json::parse(R"({"id":"p","event":"result","data":{"pong":true}})"));
    }
}

// Two halves on one engine: depths that must be refused with the value named in the message, then
// a null depth that must act like a missing one. The second half opens the written files, since
// the answer alone would not show the depth.
TEST(Hardening, BitDepthIsEchoedAsSentAndNullMeansTheDefault) {
    TempDir tmp;
    const fs::path wav = tmp / "tone.wav";
    sox("-n -r 44100 -c 2 -b 16 " + wav.string() + " synth 1.2 sine 440");
    const std::string p = wav.string();
    // This is 2^64 - 1, parsed from text so that it is held as an unsigned 64-bit number. Anything
    // that squeezed it into a signed 64-bit integer would read -1, and the message would name a
    // value the user never sent.
    const Json huge = Json::parse("18446744073709551615");
    struct Case {
        std::string cmd;
        Json args;
        std::string message;
    };
    // The expected texts fix how a value is echoed. Numbers too large for an integer keep their
    // own form (1e+30), text gets single quotes, and a fraction is named by its whole part, so
    // 17.9 is refused as 17. FLAC has its own wording because it takes 16 or 24 but not 32.
    const std::vector<Case> refused = {
        {"cleanup", {{"path", p}, {"bit_depth", huge}}, "bit_depth must be 16, 24, or 32, got 18446744073709551615"},
        {"cleanup", {{"path", p}, {"bit_depth", 1e30}}, "bit_depth must be 16, 24, or 32, got 1e+30"},
        {"cleanup", {{"path", p}, {"bit_depth", -1e30}}, "bit_depth must be 16, 24, or 32, got -1e+30"},
        {"cleanup",
         {{"path", p}, {"bit_depth", "99999999999999999999"}},
         "bit_depth must be 16, 24, or 32, got '99999999999999999999'"},
        {"cleanup", {{"path", p}, {"bit_depth", 17.9}}, "bit_depth must be 16, 24, or 32, got 17"},
        {"encode",
         {{"src", p}, {"dst", (tmp / "o.flac").string()}, {"format", "flac"}, {"bit_depth", huge}},
         "FLAC bit_depth must be 16 or 24, got 18446744073709551615"},
        {"encode",
         {{"src", p}, {"dst", (tmp / "o.wav").string()}, {"format", "wav"}, {"bit_depth", 1e30}},
         "bit_depth must be 16, 24, or 32, got 1e+30"},
        {"render",
         {{"path", p}, {"report", kReport}, {"output_dir", (tmp / "r").string()}, {"bit_depth", huge}},
         "bit_depth must be 16, 24, or 32, got 18446744073709551615"},
    };
    LiveEngine engine(engine_env(tmp));
    for (const auto& c : refused) {
        const auto answer = engine.ask(request("x", c.cmd, c.args));
        EXPECT_EQ(code_of(answer), "BAD_REQUEST") << c.args.dump();
        EXPECT_EQ(message_of(answer), c.message) << c.args.dump();
    }

    // Null counts as absent: 24 bits, as without the key, in every command.
    struct Written {
        std::string cmd;
        Json args;
        // The field of the answer's data that names the written file; encode calls it `path`,
        // while cleanup and render call it `output_path`.
        std::string key;
    };
    const std::vector<Written> written = {
        {"cleanup", {{"path", p}, {"bit_depth", nullptr}, {"output_dir", (tmp / "c").string()}}, "output_path"},
        {"encode",
         {{"src", p},
          {"dst", (tmp / "e.wav").string()},
          {"format", "wav"},
          {"bit_depth", nullptr},
          {"dither", nullptr}},
         "path"},
        {"render",
         {{"path", p}, {"report", kReport}, {"output_dir", (tmp / "r").string()}, {"bit_depth", nullptr}},
         "output_path"},
    };
    for (const auto& w : written) {
        const auto answer = engine.ask(request("w", w.cmd, w.args));
        // This has to be an assertion and not an expectation: an error answer has no `data`, and
        // the lines below read from it.
        ASSERT_EQ(code_of(answer), "result") << w.cmd << ": " << message_of(answer);
        const fs::path out = (*answer)["data"][w.key].get<std::string>();
        SF_INFO info{};
        decoded(out, &info);
        // The format word packs container and sample encoding together. The mask leaves the
        // encoding, so the check does not depend on which container was written. If the file could
        // not be opened, `info` is still zero and the comparison fails.
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24) << w.cmd;
    }
}

// Opening a named pipe for reading blocks until something opens it for writing, and nothing here
// ever does. A command that opened its source before looking at the file type would hang, so the
// same refusal is expected from all the commands, copy_audio included.
TEST(Hardening, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
    TempDir tmp;
    const fs::path fifo = tmp / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string p = fifo.string();
    struct Case {
        std::string cmd;
        Json args;
    };
    const std::vector<Case> cases = {
        {"probe_duration", {{"path", p}}},
        {"analyze", {{"path", p}}},
        {"measure", {{"path", p}}},
        {"master", {{"path", p}, {"report", kReport}}},
        {"render", {{"path", p}, {"report", kReport}, {"output_dir", (tmp / "r").string()}}},
        {"preview", {{"path", p}, {"report", kReport}, {"start_frame", 0}, {"frames", 44100}}},
        {"cleanup", {{"path", p}}},
        {"encode", {{"src", p}, {"dst", (tmp / "o.mp3").string()}, {"format", "mp3"}}},
        {"copy_audio", {{"src", p}, {"dst", (tmp / "o.wav").string()}}},
    };
    LiveEngine engine(engine_env(tmp));
    for (const auto& c : cases) {
        const auto answer = engine.ask(request("f", c.cmd, c.args), 30);
        // No answer ends the test here, because an engine stuck on the pipe could not answer the
        // remaining commands either.
        ASSERT_TRUE(answer) << c.cmd << " never answered";
        EXPECT_EQ(code_of(answer), "UNREADABLE") << c.cmd;
        EXPECT_EQ(message_of(answer), "could not read audio: '" + p + "' is not a regular file") << c.cmd;
    }
    // Nothing written (render makes its output folder first; it stays empty).
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        EXPECT_TRUE(e.path() == fifo || e.is_directory()) << e.path();
}

// Runs a wholly invalid file and one with a single bad sample past the commands. The output folder
// is checked after each request and not once at the end, so a failure names the command that left
// something behind.
TEST(Hardening, NonFiniteSamplesAreRefusedByEveryCommandBeforeWriting) {
    TempDir tmp;
    const int rate = 44100;
    std::vector<float> all_nan(2 * rate * 2, std::numeric_limits<float>::quiet_NaN());
    std::vector<float> one_inf(2 * rate * 2, 0.25f);
    // Index 44107 is odd, so in interleaved stereo it is the right channel of frame 22053, about
    // half a second in. A check of the first channel or the first block alone could miss it, and
    // it still lies inside the one second that the preview case asks for.
    one_inf[rate + 7] = std::numeric_limits<float>::infinity();
    const fs::path src_dir = tmp / "src";
    fs::create_directories(src_dir);
    write_float_wav(src_dir / "nan.wav", all_nan, 2);
    write_float_wav(src_dir / "inf.wav", one_inf, 2);
    const fs::path out = tmp / "out";
    fs::create_directories(out);

    // The variable is given the same folder that the requests name as their destination, so one
    // listing covers both. The sources sit in a folder of their own to keep that listing empty.
    LiveEngine engine({{"TMPDIR", tmp.path().string()}, {"CORVANE_ARTIFACT_DIR", out.string()}});
    for (const char* name : {"nan.wav", "inf.wav"}) {
        const std::string p = (src_dir / name).string();
        struct Case {
            std::string cmd;
            Json args;
        };
        const std::vector<Case> cases = {
            {"encode", {{"src", p}, {"dst", (out / "e.wav").string()}, {"format", "wav"}}},
            {"encode", {{"src", p}, {"dst", (out / "e.mp3").string()}, {"format", "mp3"}}},
            {"encode", {{"src", p}, {"dst", (out / "e.flac").string()}, {"format", "flac"}}},
            {"cleanup", {{"path", p}, {"output_dir", out.string()}}},
            {"master", {{"path", p}, {"report", kReport}}},
            {"analyze", {{"path", p}}},
            {"measure", {{"path", p}}},
            {"render", {{"path", p}, {"report", kReport}, {"output_dir", out.string()}}},
            {"preview", {{"path", p}, {"report", kReport}, {"start_frame", 0}, {"frames", rate}}},
        };
        for (const auto& c : cases) {
            const auto answer = engine.ask(request("n", c.cmd, c.args));
            ASSERT_TRUE(answer) << c.cmd << " ended the engine on " << name;
            EXPECT_EQ(code_of(answer), "UNREADABLE") << c.cmd << " " << name << ": " << message_of(answer);
            EXPECT_EQ(message_of(answer), "file contains invalid (NaN/Inf) samples") << c.cmd << " " << name;
            // Taking begin() of an empty set would be invalid, but googletest evaluates the
            // streamed text only when the check fails, and then the set has at least one name.
            // Keep the expression inside the failure message.
            EXPECT_TRUE(entries(out).empty()) << c.cmd << " " << name << " left " << *entries(out).begin();
        }
    }
}

// The four formats take the same source, and the checks bound the peak from both sides: values
// beyond full scale must not wrap, overflow or end the engine, and the signal must not be turned
// down to fit.
TEST(Hardening, SamplesBeyondFullScaleAreClippedForEveryEncoder) {
    TempDir tmp;
    std::vector<float> loud(44100 * 2);
    // 3e38 is just under the largest float (about 3.4e38), so merely doubling it gives infinity.
    // The pattern repeats every three samples while the channels alternate every two, so both
    // channels meet all three values.
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i % 3 == 0 ? 3e38f : i % 3 == 1 ? -2.5f : 0.5f);
    const fs::path src = tmp / "loud.wav";
    write_float_wav(src, loud, 2);
    LiveEngine engine(engine_env(tmp));
    for (const char* format : {"mp3", "wav", "flac", "aiff"}) {
        const fs::path dst = tmp / (std::string("out.") + format);
        const auto answer = engine.ask(request(
            "h", "encode", {{"src", src.string()}, {"dst", dst.string()}, {"format", format}, {"bit_depth", 16}}));
        ASSERT_TRUE(answer) << format << " ended the engine";
        ASSERT_EQ(code_of(answer), "result") << format << ": " << message_of(answer);
        const auto samples = decoded(dst);
        ASSERT_FALSE(samples.empty()) << format;
        float peak = 0.0f;
        for (float s : samples) peak = std::max(peak, std::fabs(s));
        // An infinite sample would carry through to the peak and is reported here by itself, which
        // is clearer than a failed upper bound.
        EXPECT_TRUE(std::isfinite(peak)) << format;
        EXPECT_LE(peak, 1.2f) << format;  // MP3 rings a little past full scale
        // Shows that the loud samples were clipped to full scale. If they had been dropped or
        // zeroed, the loudest thing left would be the 0.5 samples, and scaling the whole signal
        // down by its peak would leave almost nothing of those.
        EXPECT_GE(peak, 0.9f) << format;
    }
    // Names that begin with a dot are the engine's working files; a finished encode must have
    // renamed or removed its own.
    for (const auto& name : entries(tmp.path())) EXPECT_NE(name.front(), '.') << name;
}

// With no length in the header, the duration can come only from decoding. Both the quick probe and
// the full analysis have to arrive at the length that sox wrote.
TEST(Hardening, FlacOfUnknownLengthIsMeasuredByDecoding) {
    TempDir tmp;
    const fs::path flac = tmp / "open.flac";
    sox("-n -r 44100 -c 2 -b 16 " + flac.string() + " synth 1.5 sine 440");
    // STREAMINFO's total sample count (the low 36 bits of the 8 bytes at offset 18) set to 0:
    // "unknown", which the format allows.
    std::string bytes = velmora::testing::read_bytes(flac);
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    // The byte is shared: its high four bits belong to the sample size and its low four are the
    // top of the 36-bit count. Masking with 0xF0 clears the count and keeps the sample size;
    // clearing the whole byte would damage the format description. The 32 bits that remain are the
    // next four bytes.
    bytes[21] = static_cast<char>(bytes[21] & 0xF0);
    for (int i = 22; i < 26; ++i) bytes[i] = 0;
    velmora::testing::write_bytes(flac, bytes);
    ASSERT_EQ(velmora::testing::soxi(flac, 's'), "0");  // an independent reader sees "unknown"

    LiveEngine engine(engine_env(tmp));
    const auto probe = engine.ask(request("d", "probe_duration", {{"path", flac.string()}}));
    ASSERT_EQ(code_of(probe), "result") << message_of(probe);
    // An exact comparison is fair here: 1.5 seconds at 44100 Hz are 66150 frames, and 66150 /
    // 44100 is exactly 1.5 in a double.
    EXPECT_EQ((*probe)["data"]["duration_seconds"], 1.5);
    const auto report = engine.ask(request("a", "analyze", {{"path", flac.string()}}));
    ASSERT_EQ(code_of(report), "result") << message_of(report);
    EXPECT_NEAR((*report)["data"]["duration_seconds"].get<double>(), 1.5, 1e-9);
}

// A rate MP3 cannot hold is converted to the nearest one it can, keeping the source's band
// (and its family of rates where it can): the file holds the source's length at that rate, as
// soxi and ffmpeg read it.
TEST(Hardening, Mp3OfARateMp3CannotHoldIsConvertedToTheNearestItCan) {
    TempDir tmp;
    const struct {
        // 96000 and 88200 are halved and so stay in their family. 37800 goes up to 44100 although
        // 32000 is numerically closer (5800 away against 6300), because 32000 would cut the band
        // from 18.9 to 16 kHz. 6000 rises to 8000, the lowest MP3 rate. The last two are rates MP3
        // has, and must pass unchanged.
        int rate, mp3_rate;
    } cases[] = {{96000, 48000}, {88200, 44100}, {192000, 48000}, {176400, 44100}, {64000, 48000},
                 {37800, 44100}, {6000, 8000},   {44100, 44100},  {22050, 22050}};
    LiveEngine engine(engine_env(tmp));
    constexpr double kSeconds = 0.5;
    for (const auto& c : cases) {
        // Adds the source rate to any failure in this round, since the checks below do not name it
        // themselves.
        SCOPED_TRACE(c.rate);
        const std::string rate = std::to_string(c.rate);
        const fs::path src = tmp / ("tone" + rate + ".wav");
        const fs::path mp3 = tmp / ("tone" + rate + ".mp3");
        sox("-n -r " + rate + " -c 2 -b 24 " + src.string() + " synth " + std::to_string(kSeconds) + " sine 440");
        const auto answer =
            engine.ask(request("m", "encode", {{"src", src.string()}, {"dst", mp3.string()}, {"format", "mp3"}}));
        ASSERT_EQ(code_of(answer), "result") << message_of(answer);
        EXPECT_EQ(velmora::testing::soxi(mp3, 'r'), std::to_string(c.mp3_rate));
        EXPECT_EQ(velmora::testing::soxi(mp3, 'c'), "2");
        // ffmpeg's decoding (encoder delay and padding removed): the source's length, within one
        // MP3 frame of 1152 samples.
        const double bytes = std::stod(
            velmora::testing::run("ffmpeg -v error -i '" + mp3.string() + "' -f f32le - 2>/dev/null | wc -c"));
        // The raw output is stereo 32-bit float, 8 bytes a frame: half a second at 48000 Hz is
        // 24000 frames or 192000 bytes, and 192000 / 8 / 48000 gives 0.5 again. The tolerance of
        // one frame is 24 ms at that rate and 144 ms at 8000 Hz.
        EXPECT_NEAR(bytes / (2.0 * sizeof(float)) / c.mp3_rate, kSeconds, 1152.0 / c.mp3_rate);
        // The tone at its level (sox's sine peaks at 0.707).
        const auto samples = decoded(mp3);
        float peak = 0.0f;
        for (float x : samples) peak = std::max(peak, std::fabs(x));
        // Lossy coding moves the peak a little, hence the margin, but a gain error of half a
        // decibel (0.749) would already fall outside it.
        EXPECT_NEAR(peak, 0.707f, 0.03f);
    }
    for (const auto& name : entries(tmp.path())) EXPECT_NE(name.front(), '.') << name;
}

// A file of more than two channels gets a chain that masters: the stages that work on a
// stereo pair (Haas, the Finish width) are proposed switched off, and the proposal masters on
// both routes, as the page sends it.
TEST(Hardening, AFourChannelFileIsProposedAChainThatMasters) {
    TempDir tmp;
    const fs::path quad = tmp / "quad.wav";
    // The front pair identical (correlation 1, where a stereo file would get the Haas widener).
    sox("-n -r 44100 -c 4 -b 24 " + quad.string() + " synth 3 sine 220 sine 220 sine 330 sine 440 vol 0.4");
    // The control: the same identical pair in plain stereo. It has to be offered the Haas stage
    // and the width, which shows that their absence from the four-channel proposal comes from the
    // channel count and not from the material.
    const fs::path stereo = tmp / "stereo.wav";
    sox("-n -r 44100 -c 2 -b 24 " + stereo.string() + " synth 3 sine 220 sine 220 vol 0.4");
    LiveEngine engine(engine_env(tmp));

    const auto stereo_report = engine.ask(request("s", "analyze", {{"path", stereo.string()}}));
    ASSERT_EQ(code_of(stereo_report), "result") << message_of(stereo_report);
    EXPECT_EQ((*stereo_report)["data"]["proposed"]["haas"]["bypass"], false);
    EXPECT_EQ((*stereo_report)["data"]["proposed"]["finish"]["width_bypass"], false);

    const auto report = engine.ask(request("a", "analyze", {{"path", quad.string()}}));
    ASSERT_EQ(code_of(report), "result") << message_of(report);
    // A reference into `report`, which therefore has to stay alive and unchanged: the same data is
    // sent back whole as the report of the master and render requests below.
    const Json& data = (*report)["data"];
    EXPECT_EQ(data["channels"], 4);
    EXPECT_EQ(data["proposed"]["haas"]["bypass"], true);
    EXPECT_EQ(data["proposed"]["finish"]["width_bypass"], true);
    EXPECT_EQ(data["proposed"]["finish"]["bypass"], false);  // the rest of the Finish still runs

    const auto master = engine.ask(request("m", "master", {{"path", quad.string()}, {"report", data}}));
    ASSERT_EQ(code_of(master), "result") << message_of(master);
    EXPECT_EQ((*master)["data"]["channels"], 4);
    // Reading a number from a null throws, so this also fails for a master whose loudness came
    // back as no reading at all.
    EXPECT_TRUE(std::isfinite((*master)["data"]["mastered_lufs"].get<double>()));

    const fs::path rendered = tmp / "rendered";
    const auto render = engine.ask(
        request("r", "render", {{"path", quad.string()}, {"report", data}, {"output_dir", rendered.string()}}));
    ASSERT_EQ(code_of(render), "result") << message_of(render);
    EXPECT_EQ((*render)["data"]["channels"], 4);
    // Reads the channel count from the file with a separate program, so the engine's answer about
    // its own output is not the sole witness.
    EXPECT_EQ(velmora::testing::soxi((*render)["data"]["output_path"].get<std::string>(), 'c'), "4");
}

// File names are limited to 255 bytes. An engine that writes to a working name longer than the
// final one can fail on a destination that is itself legal, so the cases here sit close to that
// limit or right on it.
TEST(Hardening, LongestLegalFileNamesExportAndRender) {
    TempDir tmp;
    const std::string e_acute = "\xc3\xa9";
    // The letter takes two bytes in UTF-8, so the loop ends at 120 letters and 240 bytes. The
    // limit counts bytes, and a name shortened at an odd byte would split a letter.
    std::string utf8_stem;
    while (utf8_stem.size() < 240) utf8_stem += e_acute;
    const fs::path src = tmp / "tone.wav";
    sox("-n -r 44100 -c 2 -b 16 " + src.string() + " synth 1.2 sine 440");
    // A source whose master "{stem}__mastered.wav" is 244 bytes long.
    const fs::path long_src = tmp / (std::string(230, 's') + ".wav");
    fs::copy_file(src, long_src);
    LiveEngine engine(engine_env(tmp));
    struct Case {
        std::string cmd;
        Json args;
        fs::path expected;
    };
    // The copy_audio name is exactly 255 bytes, 251 and the extension. The render's final name is
    // 244, but a hidden spool of the form used in the sweep test below (dot, stem, ".velmora-",
    // process id, 16 digits, ".f32") would need at least 272 if it took the stem whole.
    const std::vector<Case> cases = {
        {"encode",
         {{"src", src.string()}, {"dst", (tmp / (std::string(240, 'a') + ".wav")).string()}, {"format", "wav"}},
         tmp / (std::string(240, 'a') + ".wav")},
        {"encode",
         {{"src", src.string()}, {"dst", (tmp / (utf8_stem + ".mp3")).string()}, {"format", "mp3"}},
         tmp / (utf8_stem + ".mp3")},
        {"copy_audio",
         {{"src", src.string()}, {"dst", (tmp / (std::string(251, 'c') + ".wav")).string()}},
         tmp / (std::string(251, 'c') + ".wav")},
        {"render",
         {{"path", long_src.string()}, {"report", kReport}, {"output_dir", (tmp / "r").string()}},
         tmp / "r" / (std::string(230, 's') + "__mastered.wav")},
    };
    for (const auto& c : cases) {
        // Guards the test itself: an expected name over the limit could never be created, and the
        // failure would be blamed on the engine.
        ASSERT_LE(c.expected.filename().string().size(), 255u);
        const auto answer = engine.ask(request("l", c.cmd, c.args));
        EXPECT_EQ(code_of(answer), "result") << c.cmd << ": " << message_of(answer);
        // Decoding the file under its exact expected name shows that it exists, was not shortened
        // on the way and holds sound. The length is printed because the name itself would flood
        // the output.
        EXPECT_FALSE(decoded(c.expected).empty()) << c.expected.filename().string().size();
    }
}

// Folder names carry the process id of the engine that made them, and the sweep keeps a folder as
// long as that process exists. The first half plants folders under known ids; the second does the
// same with two real engines.
TEST(Hardening, StartUpSweepKeepsPreviewFoldersOfRunningEngines) {
    TempDir tmp;
    // Yields the id of a process that has ended. The wait matters: an ended child that has not
    // been collected still counts as existing to a check by signal, and its folders would then
    // look as if they were in use.
    const pid_t gone = [] {
        const pid_t child = ::fork();
        // _exit leaves without running exit handlers or flushing the output buffers copied from
        // the parent, which would otherwise print the test's pending output twice.
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }();
    // The test's own process is certain to be running while the engine sweeps.
    const std::string live = std::to_string(::getpid());
    const std::string dead = std::to_string(gone);
    struct Case {
        std::string name;
        bool kept;
    };
    const Case cases[] = {
        {"velmora_preview_" + live + "_a1B2c3", true},
        {"velmora_preview_render_" + live + "_x9Y8z7", true},
        {"velmora_preview_" + dead + "_q1w2e3", false},
        {"velmora_preview_render_" + dead + "_r4t5y6", false},
        {"velmora_preview_oldstyle", false},  // from an engine that did not name itself
    };
    // The inner folder makes each planted folder non-empty, so the sweep must remove whole trees;
    // removing a bare folder would fail on them.
    for (const auto& c : cases) fs::create_directories(tmp / c.name / "sub");
    {
        // The answered ping shows that the engine has got through its start, and the block ends it
        // before the folders are looked at.
        LiveEngine engine(engine_env(tmp));
        ASSERT_TRUE(engine.ask(R"({"id":"p","cmd":"ping"})"));
    }
    for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), c.kept) << c.name;

    // A second engine started beside a running one leaves the first one's preview alone.
    const fs::path wav = tmp / "tone.wav";
    sox("-n -r 44100 -c 2 -b 16 " + wav.string() + " synth 1.5 sine 440");
    // `first` lives to the end of the test, so its process still exists when `second` sweeps the
    // shared temporary folder.
    LiveEngine first(engine_env(tmp));
    const auto preview = first.ask(
        request("v", "preview", {{"path", wav.string()}, {"report", kReport}, {"start_frame", 0}, {"frames", 44100}}));
    ASSERT_EQ(code_of(preview), "result") << message_of(preview);
    const fs::path preview_file = (*preview)["data"]["path"].get<std::string>();
    ASSERT_TRUE(fs::exists(preview_file));
    LiveEngine second(engine_env(tmp));
    ASSERT_TRUE(second.ask(R"({"id":"p","cmd":"ping"})"));
    EXPECT_TRUE(fs::exists(preview_file));
}

namespace {

// What a user sees of an answer: its code and message, or its data with every file it names
// replaced by what that file holds as a sound file (paths differ between two runs that write
// versioned names; the files must not).
Json observed(const std::optional<Json>& answer) {
    if (!answer) return "no answer";
    // The object built for an error has a `code` member; callers look for that key to tell a
    // failure from a result.
    if ((*answer)["event"] != "result") return Json{{"code", code_of(answer)}, {"message", message_of(answer)}};
    Json data = (*answer)["data"];
    for (auto& [key, value] : data.items()) {
        // Goes by the end of the key, which covers `path` and `output_path` alike. Nulls and other
        // non-text values stay as they are, and so does a path at which there is no file.
        if (!value.is_string() || !key.ends_with("path")) continue;
        const fs::path file = value.get<std::string>();
        if (!fs::is_regular_file(file)) continue;
        SF_INFO info{};
        const std::size_t samples = decoded(file, &info).size();
        // `file` was copied out before this line, because the assignment replaces the path with a
        // summary. Two runs compare equal when format, channel count and number of samples agree,
        // whatever the files are called.
        value = Json{{"format", info.format}, {"channels", info.channels}, {"samples", samples}};
    }
    return data;
}

}  // namespace

// A render killed part-way leaves its working files (the float spool: hundreds of megabytes on
// a long mix) hidden in its output folder; the next start of the engine removes them. Those
// of an engine still running stay.
TEST(Hardening, AKilledRendersSpoolIsSweptAtTheNextStart) {
    TempDir tmp;
    const fs::path wav = tmp / "long.wav";
    // Five minutes of sound keep the render busy long enough for the polling below to find its
    // spool while it is still being written.
    sox("-n -r 44100 -c 2 -b 16 " + wav.string() + " synth 300 pinknoise vol 0.3");
    const fs::path out = tmp / "renders";
    fs::create_directories(out);
    // A running engine's spool: this test's own process stands for that engine.
    const fs::path live = out / (".other__mastered.velmora-" + std::to_string(::getpid()) + "-0123456789abcdef.f32");
    velmora::testing::write_bytes(live, "x");
    // Lists the hidden .f32 files in the output folder, leaving out the planted one. Without that
    // exception the planted file would end the polling before the render had begun.
    const auto spools = [&] {
        std::set<std::string> found;
        for (const auto& name : entries(out))
            if (name.front() == '.' && name.ends_with(".f32") && name != live.filename()) found.insert(name);
        return found;
    };
    // Declared outside the block because the name is still needed after the engine is gone.
    std::set<std::string> left;
    {
        LiveEngine engine(engine_env(tmp));
        // send() and not ask(): waiting for the answer would mean waiting for the render to
        // finish, and by then there would be nothing to interrupt.
        engine.send(
            request("r", "render", {{"path", wav.string()}, {"report", kReport}, {"output_dir", out.string()}}));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The assignment inside the condition keeps the listing that ended the loop. The short
        // pause lets the kill follow soon after the spool appears; the deadline keeps a render
        // that never makes one from hanging the test.
        while ((left = spools()).empty() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        engine.kill();
    }
    // Has to come before begin() is used below, since the set is empty if the deadline passed
    // first.
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(fs::exists(out / *left.begin()));  // the kill left it
    // Started with the same temporary folder as the killed engine. No request tells this one about
    // the output folder; it can learn of it only from the note that the killed engine left there.
    LiveEngine next(engine_env(tmp));
    ASSERT_TRUE(next.ask(R"({"id":"p","cmd":"ping"})"));
    EXPECT_FALSE(fs::exists(out / *left.begin()));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(wav));
    // The killed engine's note of its output folder went with it.
    for (const auto& name : entries(tmp / "corvane-render"))
        EXPECT_EQ(name.rfind("render-", 0), std::string::npos) << name;
}

TEST(Hardening, NullCountsAsAbsentForEveryOptionalArgument) {
    TempDir tmp;
    const fs::path wav = tmp / "tone.wav";
    sox("-n -r 44100 -c 2 -b 16 " + wav.string() + " synth 1.2 sine 440 sine 660");
    const std::string p = wav.string();
    // Neither this folder nor the next is created here, so the first command that writes into one
    // has to make it.
    const std::string r = (tmp / "r").string();
    const std::string e = (tmp / "e").string();
    struct Row {
        std::string cmd;
        Json args;  // without the argument
        // The optional argument that the second request adds with the value null.
        std::string key;
    };
    const Json master_args = {{"path", p}, {"report", kReport}};
    const Json render_args = {{"path", p}, {"report", kReport}, {"output_dir", r}};
    const Json preview_args = {{"path", p}, {"report", kReport}, {"start_frame", 0}, {"frames", 44100}};
    const Json mp3 = {{"src", p}, {"dst", e + "/o.mp3"}, {"format", "mp3"}};
    const Json flac = {{"src", p}, {"dst", e + "/o.flac"}, {"format", "flac"}};
    const Json wav16 = {{"src", p}, {"dst", e + "/o.wav"}, {"format", "wav"}, {"bit_depth", 16}};
    const Json aiff = {{"src", p}, {"dst", e + "/o.aiff"}, {"format", "aiff"}};
    const std::vector<Row> rows = {
        {"analyze", {{"path", p}}, "mode"},
        {"analyze", {{"path", p}}, "style"},
        {"analyze", {{"path", p}}, "target_lufs"},
        {"master", master_args, "target_lufs"},
        {"master", master_args, "ceiling"},
        {"master", master_args, "normalize"},
        {"master", master_args, "automation"},
        {"master", master_args, "write_ab"},
        {"master", master_args, "overwrite"},
        {"master", master_args, "output_dir"},
        {"preview", preview_args, "normalize"},
        {"preview", preview_args, "automation"},
        {"render", render_args, "measurements"},
        {"render", render_args, "automation"},
        {"render", render_args, "normalize"},
        {"render", render_args, "write_ab"},
        {"render", render_args, "bit_depth"},
        {"cleanup", {{"path", p}}, "output_dir"},
        {"cleanup", {{"path", p}}, "overwrite"},
        {"cleanup", {{"path", p}}, "bit_depth"},
        {"encode", mp3, "bitrate_kbps"},
        {"encode", flac, "compression_level"},
        {"encode", flac, "bit_depth"},
        {"encode", flac, "dither"},
        {"encode", wav16, "dither"},
        {"encode", aiff, "bit_depth"},
    };
    LiveEngine engine(engine_env(tmp));
    // Keyed by command and arguments, so rows that share a request share its answer: the seven
    // master rows need one plain run and seven with a null, not fourteen.
    std::map<std::string, Json> without;  // the answer without the argument, once per request
    for (const Row& row : rows) {
        const std::string base = row.cmd + row.args.dump();
        // The count has to be asked first, since operator[] would insert an empty entry and make
        // the request look as if it had been answered already.
        if (!without.count(base)) without[base] = observed(engine.ask(request("a", row.cmd, row.args)));
        // The plain request must succeed. If it failed, the one with the null would fail in the
        // same way, the two would compare equal and the row would show nothing.
        ASSERT_EQ(without[base].count("code"), 0u) << base << ": " << without[base].dump();
        // A copy, because the row's own arguments are the ones described by the key in the map.
        Json with_null = row.args;
        with_null[row.key] = nullptr;
        EXPECT_EQ(observed(engine.ask(request("n", row.cmd, with_null))), without[base])
            << row.cmd << " with " << row.key << " null";
    }
}

TEST(Hardening, MalformedArgumentsAreRefusedInPlainWords) {
    TempDir tmp;
    const fs::path wav = tmp / "tone.wav";
    sox("-n -r 44100 -c 1 -b 16 " + wav.string() + " synth 0.5 sine 440");
    const std::string p = wav.string();
    const std::string depth = "bit_depth must be 16, 24, or 32, got ";
    struct Case {
        std::string cmd;
        Json args;
        std::string message;
    };
    // Text is quoted in single quotes, even when empty, and the keys of an object are quoted the
    // same way, while numbers, true and null stay bare. The text "16.0" is refused although it
    // looks like a valid depth. Arrays are spelled with Json::array because a braced list of pairs
    // that start with a string turns into an object.
    const std::vector<Case> cases = {
        {"cleanup", {{"path", p}, {"bit_depth", "sixteen"}}, depth + "'sixteen'"},
        {"cleanup", {{"path", p}, {"bit_depth", "16.0"}}, depth + "'16.0'"},
        {"cleanup", {{"path", p}, {"bit_depth", ""}}, depth + "''"},
        {"cleanup", {{"path", p}, {"bit_depth", Json::array({16})}}, depth + "[16]"},
        {"cleanup", {{"path", p}, {"bit_depth", Json{{"bits", 16}}}}, depth + "{'bits': 16}"},
        {"encode",
         {{"src", p}, {"dst", (tmp / "o.wav").string()}, {"format", "wav"}, {"bit_depth", "x"}},
         depth + "'x'"},
        {"encode",
         {{"src", p}, {"dst", (tmp / "o.flac").string()}, {"format", "flac"}, {"bit_depth", Json::array()}},
         "FLAC bit_depth must be 16 or 24, got []"},
        {"render",
         {{"path", p}, {"report", kReport}, {"output_dir", (tmp / "r").string()}, {"bit_depth", "24bit"}},
         depth + "'24bit'"},
        {"analyze", {{"path", p}, {"mode", true}}, "mode must be 'digital' or 'vinyl', got true"},
        {"analyze",
         {{"path", p}, {"style", Json::array({nullptr, false})}},
         "style must be 'neutral', 'gentle', or 'aggressive', got [null, false]"},
        {"encode",
         {{"src", p}, {"dst", (tmp / "o.mp3").string()}, {"format", "mp3"}, {"bitrate_kbps", false}},
         "args.bitrate_kbps must be 32-320, got false"},
    };
    LiveEngine engine(engine_env(tmp));
    for (const auto& c : cases) {
        const auto answer = engine.ask(request("m", c.cmd, c.args));
        EXPECT_EQ(code_of(answer), "BAD_REQUEST") << c.args.dump() << ": " << message_of(answer);
        EXPECT_EQ(message_of(answer), c.message) << c.args.dump();
    }
    // Nothing was written by a refused command (render makes its output folder first).
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
        EXPECT_TRUE(entry.is_directory() || entry.path() == wav) << entry.path();
}
