// Decoding of generated fixtures on both routes: our AIFF reader (hand-written files of every
// sample kind, cross-checked against sox) and the general decoders (libsndfile for WAV, FLAC and
// Ogg; libmpg123 for MP3 made by lame).
#include "player/decode.hpp"

#include "desktop/support/harness.hpp"
#include "player/resample.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace player = corvane_lib::player;
namespace fs = std::filesystem;

// ---- AIFF writing, big-endian by hand ----

void put_be(std::string& out, std::uint64_t v, int bytes) {
    // Walks from the most significant of the requested bytes down to the lowest, so put_be(out,
    // 0x1234, 2) appends 0x12 and then 0x34. Bits of `v` above the requested width are dropped
    // without notice.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Encodes a rate as the 10-byte extended float an AIFF COMM chunk holds: a 2-byte exponent biased
// by 16383, then a 64-bit mantissa whose top bit is an explicit 1. For 44100 frexp gives e = 16,
// so the exponent field is 16398 (0x400e) and the mantissa is 0xac44 followed by six zero bytes.
// The rate must not be negative, as no sign bit is ever written.
std::string extended(double rate) {
    std::string out;
    // Zero has no normalised mantissa, so the general path below would write a non-zero exponent
    // for it; the format's zero is ten zero bytes.
    if (rate == 0.0) return std::string(10, '\0');
    // Infinity is the all-ones exponent with an empty fraction. It needs its own branch because
    // frexp leaves the exponent unspecified for it.
    if (std::isinf(rate)) {
        put_be(out, 0x7fff, 2);
        put_be(out, 0, 8);
        return out;
    }
    int e = 0;
    double m = std::frexp(rate, &e);  // rate = m x 2^e, m in [0.5, 1)
    // The format wants the leading 1 before the binary point, in [1, 2), while frexp puts the
    // mantissa in [0.5, 1); hence the extra -1 on the exponent.
    put_be(out, static_cast<std::uint64_t>(16383 + e - 1), 2);
    // Since m is below 1 and at least 0.5, the scaled value lies in [2^63, 2^64): it fits 64 bits
    // and its top bit is set, as the explicit integer bit must be.
    put_be(out, static_cast<std::uint64_t>(std::ldexp(m, 64)), 8);
    return out;
}

// Describes one AIFF file for aiff_bytes. The fields are written as given and never checked
// against each other, so a test can declare more frames than `data` holds. `data` must already be
// in the byte order the chosen sample kind uses on disk.
struct AiffSpec {
    std::uint16_t channels = 1;
    std::uint32_t frames = 0;
    std::uint16_t bits = 16;
    double rate = 44100.0;
    std::string compression;  ///< empty: plain AIFF
    std::string data;         ///< raw sample bytes
};

// Builds the whole file in memory: FORM, its size, the form type, then COMM and SSND. COMM comes
// first, right after the 12-byte FORM header, so its size field is at byte 16; a later test
// patches it there. A non-empty compression code switches the form type to AIFC and lengthens COMM
// from 18 to 24 bytes.
std::string aiff_bytes(const AiffSpec& s) {
    std::string comm;
    put_be(comm, s.channels, 2);
    put_be(comm, s.frames, 4);
    put_be(comm, s.bits, 2);
    comm += extended(s.rate);
    // The explicit length keeps both zero bytes; built from the bare literal, the string would end
    // at the first one. They are the name's length byte and the pad that makes the field even.
    if (!s.compression.empty()) comm += s.compression + std::string("\0\0", 2);  // code + empty pascal name
    std::string body = s.compression.empty() ? "AIFF" : "AIFC";
    body += "COMM";
    put_be(body, comm.size(), 4);
    body += comm;
    body += "SSND";
    // The 8 added bytes are the offset and block-size fields written next, both zero, which belong
    // to the chunk and come before the samples.
    put_be(body, s.data.size() + 8, 4);
    put_be(body, 0, 8);
    body += s.data;
    // Chunks start on even offsets. The pad byte is left out of the SSND size above but is counted
    // in the FORM size below.
    if (s.data.size() % 2) body.push_back('\0');
    std::string out = "FORM";
    // The FORM size covers the form type and both chunks, but not the "FORM" id or the size field
    // itself.
    put_be(out, body.size(), 4);
    return out + body;
}

// Replaces any earlier file at that path. The temporary stream is destroyed at the end of the
// statement, so the bytes are flushed and closed before a decoder opens the file.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

/// Writes interleaved float samples with libsndfile in `format`.
void write_sf(const fs::path& p, int format, int channels, int rate, const std::vector<float>& samples) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    // A fatal assertion returns from this helper only, which is why it has to be void; the calling
    // test carries on and then fails at its own checks.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // The count is in frames, not floats: 8820 interleaved stereo samples are 4410 frames. An
    // empty vector writes a file with headers and no audio.
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels)));
    sf_close(f);
}

// Makes an interleaved tone that peaks at 0.5, well clear of clipping. Each channel is shifted by
// one more radian, so at frame 0 the left is 0 and the right about 0.42, and swapped or duplicated
// channels show up in a comparison.
std::vector<float> sine(std::size_t frames, int channels, int rate, double hz = 440.0) {
    std::vector<float> s(frames * static_cast<std::size_t>(channels));
    for (std::size_t k = 0; k < frames; ++k)
        for (int c = 0; c < channels; ++c)
            s[k * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(k) / rate + c));
    return s;
}

/// The decoded lane (shares the samples), or an empty one after reporting the error.
player::LaneBuffer lane(const player::DecodeResult& r) {
    // Records a failure without stopping, because fatal assertions can't be used in a function
    // that returns a value. Callers therefore check `samples` before they dereference it.
    if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
    auto* l = std::get_if<player::LaneBuffer>(&r);
    return l ? *l : player::LaneBuffer{};
}
// Gives a readable placeholder when decoding succeeded, so a test that expects an error fails on a
// plain string mismatch and doesn't throw.
std::string error(const player::DecodeResult& r) {
    auto* e = std::get_if<std::string>(&r);
    return e ? *e : std::string("(decoded)");
}

// Returns the raw status of the shell, which is 0 only when the command succeeded. A tool that
// isn't installed gives a non-zero status, so tests that need it fail at their ASSERT.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST(LaneDecoding, RouteFollowsTheExtensionInAnyCase) {
    struct Case {
        const char* path;
        bool aiff;
    };
    // The choice depends on the last path component alone: a directory called m.aiff doesn't
    // count, only the final extension of x.tar.aiff does, and a file named just ".aiff" is a
    // dotfile without an extension.
    for (Case c :
         {Case{"/m/take.AIFF", true}, Case{"/m/take.Aif", true}, Case{"take.aifc", true}, Case{"/m/take.wav", false},
          Case{"take.flac", false}, Case{"take.mp3", false}, Case{"/m/take", false}, Case{"/m/.aiff", false},
          Case{"/m.aiff/take", false}, Case{"x.tar.aiff", true}})
        EXPECT_EQ(player::takes_aiff_route(c.path), c.aiff) << c.path;
}

// Each case is two mono frames in one sample encoding, with the floats they must become. Integers
// are divided by their full scale, so 16-bit 0x7fff gives 32767/32768 and 0x8000 gives exactly -1.
TEST(LaneDecoding, AiffSampleKindsConvertToFloat) {
    corvane_test::TempDir dir;
    // Takes ints so that values such as 0xff can be listed without a narrowing error where char is
    // signed.
    auto bytes = [](std::initializer_list<int> b) {
        std::string s;
        for (int v : b) s.push_back(static_cast<char>(v));
        return s;
    };
    // Floats are copied bit for bit into an integer and then written by put_be, which makes the
    // file bytes big-endian whatever the host's own order.
    float f32 = 0.3f;
    std::uint32_t f32_bits;
    std::memcpy(&f32_bits, &f32, 4);
    std::string f32_data;
    put_be(f32_data, f32_bits, 4);
    double f64 = 0.1;
    std::uint64_t f64_bits;
    std::memcpy(&f64_bits, &f64, 8);
    std::string f64_data;
    put_be(f64_data, f64_bits, 8);
    struct Case {
        const char* name;
        std::string compression;
        std::uint16_t bits;
        std::string data;
        std::vector<float> expected;
    };
    // The sowt and twos rows hold the same two values with their bytes swapped: 00 40 read low
    // byte first and 40 00 read high byte first are both 16384, or 0.5. The ima4 packet carries 64
    // nibbles, yet only the two declared frames may come out.
    const Case cases[] = {
        {"16-bit full scale", "", 16, bytes({0x7f, 0xff, 0x80, 0x00}), {32767.0f / 32768, -1.0f}},
        {"24-bit 8388607",
         "",
         24,
         bytes({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff}),
         {static_cast<float>(8388607 * std::ldexp(1.0, -23)), static_cast<float>(-std::ldexp(1.0, -23))}},
        {"32-bit", "", 32, bytes({0x40, 0, 0, 0, 0x80, 0, 0, 0}), {0.5f, -1.0f}},
        {"signed 8-bit", "", 8, bytes({0x80, 0x40}), {-1.0f, 0.5f}},
        {"unsigned 8-bit 0 is -1", "raw ", 8, bytes({0x00, 0xff}), {-1.0f, 127.0f / 128}},
        {"sowt little-endian", "sowt", 16, bytes({0x00, 0x40, 0x00, 0xc0}), {0.5f, -0.5f}},
        {"twos big-endian", "twos", 16, bytes({0x40, 0x00, 0xc0, 0x00}), {0.5f, -0.5f}},
        {"fl32", "fl32", 32, f32_data + f32_data, {0.3f, 0.3f}},
        {"FL64 rounds to float", "FL64", 64, f64_data + f64_data, {0.1f, 0.1f}},
        {"ulaw", "ulaw", 8, bytes({0xff, 0x00}), {0.0f, -32124.0f / 32768}},
        {"alaw", "alaw", 8, bytes({0xd5, 0x55}), {8.0f / 32768, -8.0f / 32768}},
        // One IMA4 packet: predictor 0, step index 0, every nibble 7: +11, then +30 at step index 8.
        {"ima4", "ima4", 16, bytes({0, 0}) + std::string(32, '\x77'), {11.0f / 32768, 41.0f / 32768}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AiffSpec s;
        s.frames = 2;
        s.bits = c.bits;
        s.compression = c.compression;
        s.data = c.data;
        write_file(dir.path() / "k.aiff", aiff_bytes(s));
        auto r = player::decode_audio_file((dir.path() / "k.aiff").string());
        const auto l = lane(r);
        ASSERT_TRUE(l.samples);
        // Exact equality is right here: every integer result is a small integer over a power of
        // two, which a float holds without rounding.
        EXPECT_EQ(*l.samples, c.expected);
        EXPECT_EQ(l.channels, 1);
        EXPECT_EQ(l.sample_rate, 44100u);
    }
}

// One valid stereo frame (2 channels x 2 bytes) is the base, and each step changes one property of
// it, so the expected message can only come from that property.
TEST(LaneDecoding, AiffHeaderEdges) {
    corvane_test::TempDir dir;
    const auto path = (dir.path() / "e.aif").string();
    AiffSpec s;
    s.channels = 2;
    s.frames = 1;
    s.data = std::string(4, '\0');

    s.rate = 22050.5;  // truncated toward zero
    write_file(path, aiff_bytes(s));
    EXPECT_EQ(lane(player::decode_audio_file(path)).sample_rate, 22050u);

    struct Bad {
        double rate;
        const char* text;
    };
    // Both rates are well-formed extended floats, so the header can be read and it is the value
    // itself that must be refused, with the rate printed in the message.
    for (Bad b : {Bad{0.0, "bad AIFF sample rate: 0.0"}, Bad{HUGE_VAL, "bad AIFF sample rate: inf"}}) {
        s.rate = b.rate;
        write_file(path, aiff_bytes(s));
        EXPECT_EQ(error(player::decode_audio_file(path)), b.text);
    }
    // The specs below are copies of `s`, so a usable rate has to be back in place or they would
    // all fail on the rate instead.
    s.rate = 44100;

    AiffSpec six = s;
    six.channels = 6;
    // 12 bytes are one full frame of six 16-bit channels, which leaves the channel count as the
    // only thing to object to.
    six.data = std::string(12, '\0');
    write_file(path, aiff_bytes(six));
    EXPECT_EQ(error(player::decode_audio_file(path)), "unsupported channel count: 6");

    // On the AIFF route zero frames decode to an empty but present buffer. The general route
    // differs: there an empty WAV is the error "decoded zero samples".
    AiffSpec none = s;
    none.frames = 0;
    none.data.clear();
    write_file(path, aiff_bytes(none));
    const auto empty = lane(player::decode_audio_file(path));
    ASSERT_TRUE(empty.samples);
    EXPECT_TRUE(empty.samples->empty());

    AiffSpec cut = s;
    cut.frames = 1000;  // declares far more than the data holds
    write_file(path, aiff_bytes(cut));
    // rfind with start position 0 can only match at the beginning, so this is a "starts with"
    // test. The rest of the message is left open. Here the header parses and the failure comes
    // while reading samples: 4000 bytes declared, 4 present.
    EXPECT_EQ(error(player::decode_audio_file(path)).rfind("AIFF read failed: ", 0), 0u);

    // An unknown compression code is refused while parsing, before any sample is read, hence the
    // other prefix.
    AiffSpec odd = s;
    odd.compression = "QDM2";
    write_file(path, aiff_bytes(odd));
    EXPECT_EQ(error(player::decode_audio_file(path)).rfind("AIFF parse failed: ", 0), 0u);
}

TEST(LaneDecoding, ContainerMismatchesAndMissingFiles) {
    corvane_test::TempDir dir;
    write_sf(dir.path() / "x.aif", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, sine(100, 1, 44100));
    EXPECT_EQ(error(player::decode_audio_file((dir.path() / "x.aif").string())).rfind("AIFF parse failed: ", 0), 0u);
    AiffSpec s;
    s.frames = 1;
    s.data = std::string(2, '\0');
    write_file(dir.path() / "x.wav", aiff_bytes(s));
    EXPECT_EQ(error(player::decode_audio_file((dir.path() / "x.wav").string())).rfind("probe failed: ", 0), 0u);
    for (const char* name : {"missing.wav", "missing.aiff"})
        EXPECT_EQ(error(player::decode_audio_file((dir.path() / name).string())),
                  "open failed: No such file or directory");
}

TEST(LaneDecoding, GeneralRouteReadsWavFlacAndOgg) {
    corvane_test::TempDir dir;
    const auto samples = sine(4410, 2, 44100);
    struct Case {
        const char* file;
        int format;
        double tolerance;
        bool exact_length;
    };
    // Tolerances follow the codec: float WAV must be identical, 24-bit storage has a step of about
    // 1.2e-7 and so fits in 1e-6, and lossy codecs get 0.05. The last row is a WAV with an .mp3
    // name, which must decode because this route goes by content.
    for (Case c : {Case{"a.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.0, true},
                   Case{"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1e-6, true},
                   Case{"a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0.05, false},
                   Case{"ima.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 0.05, false},
                   Case{"ms.wav", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 0.05, false},
                   Case{"wav-named.mp3", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1e-6, true}}) {
        SCOPED_TRACE(c.file);
        write_sf(dir.path() / c.file, c.format, 2, 44100, samples);
        const auto l = lane(player::decode_audio_file((dir.path() / c.file).string()));
        ASSERT_TRUE(l.samples);
        EXPECT_EQ(l.sample_rate, 44100u);
        EXPECT_EQ(l.channels, 2);
        if (c.exact_length) ASSERT_EQ(l.samples->size(), samples.size());
        // Ogg may trim or pad a little; ADPCM pads the last block (up to about 2000 frames).
        else
            EXPECT_NEAR(static_cast<double>(l.samples->size()), static_cast<double>(samples.size()), 4096.0);
        // These are sample indices, so they cover frames 500 to 549 of both channels, about half a
        // period of the tone. Its steepest slope is about 0.031 per frame, so even a lossy decode
        // that is two frames late exceeds 0.05.
        for (std::size_t i = 1000; i < 1100; ++i) EXPECT_NEAR((*l.samples)[i], samples[i], c.tolerance) << i;
    }
}

TEST(LaneDecoding, GeneralRouteFailures) {
    corvane_test::TempDir dir;
    write_sf(dir.path() / "six.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 6, 44100, sine(10, 6, 44100));
    EXPECT_EQ(error(player::decode_audio_file((dir.path() / "six.wav").string())), "unsupported channel count: 6");
    write_sf(dir.path() / "empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, {});
    EXPECT_EQ(error(player::decode_audio_file((dir.path() / "empty.wav").string())), "decoded zero samples");
    // A run of one repeated letter has no signature a decoder knows, and .bin gives no hint, so it
    // must fail while probing.
    write_file(dir.path() / "noise.bin", std::string(4096, 'x'));
    EXPECT_EQ(error(player::decode_audio_file((dir.path() / "noise.bin").string())).rfind("probe failed: ", 0), 0u);
    // Mono has to stay one channel and not be widened to stereo.
    write_sf(dir.path() / "mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, sine(80, 1, 8000));
    EXPECT_EQ(lane(player::decode_audio_file((dir.path() / "mono.wav").string())).channels, 1);
}

// Checks the AIFF reader against independent code. sox writes the AIFF and also converts that same
// AIFF back to a float WAV, which the general route reads. Comparing with this WAV and not with
// the sine keeps sox's rounding to 16 or 24 bits out of the result.
TEST(LaneDecoding, AiffFromSoxMatchesTheSameAudioAsWav) {
    corvane_test::TempDir dir;
    const auto wav = (dir.path() / "ref.wav").string();
    write_sf(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000, sine(4800, 2, 48000));
    struct Case {
        const char* out;
        const char* options;
    };
    for (Case c : {Case{"s16.aiff", "-b 16"}, Case{"s24.aif", "-b 24"}, Case{"f32.aifc", "-e floating-point -b 32"}}) {
        SCOPED_TRACE(c.out);
        const auto out = (dir.path() / c.out).string();
        ASSERT_EQ(run("sox '" + wav + "' " + c.options + " '" + out + "'"), 0);
        const auto back = (dir.path() / (std::string(c.out) + ".wav")).string();
        ASSERT_EQ(run("sox '" + out + "' -e floating-point -b 32 '" + back + "'"), 0);
        const auto mine = lane(player::decode_audio_file(out));
        const auto ref = lane(player::decode_audio_file(back));
        ASSERT_TRUE(mine.samples && ref.samples);
        EXPECT_EQ(mine.sample_rate, 48000u);
        EXPECT_EQ(mine.channels, 2);
        ASSERT_EQ(mine.samples->size(), ref.samples->size());
        // The stride is odd, so the samples visited alternate between left and right.
        for (std::size_t i = 0; i < mine.samples->size(); i += 97)
            EXPECT_FLOAT_EQ((*mine.samples)[i], (*ref.samples)[i]);
    }
}

TEST(LaneDecoding, OggFlacStreamsDecode) {
    corvane_test::TempDir dir;
    const auto wav = (dir.path() / "src.wav").string();
    const auto oga = (dir.path() / "a.oga").string();
    const auto samples = sine(4410, 2, 44100);
    write_sf(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100, samples);
    ASSERT_EQ(run("flac --ogg -s -f -o '" + oga + "' '" + wav + "'"), 0);
    const auto l = lane(player::decode_audio_file(oga));
    ASSERT_TRUE(l.samples);
    EXPECT_EQ(l.sample_rate, 44100u);
    EXPECT_EQ(l.channels, 2);
    ASSERT_EQ(l.samples->size(), samples.size());
    // FLAC is lossless, so only the rounding of the source to 24 bits separates the two; the odd
    // stride visits both channels.
    for (std::size_t i = 0; i < samples.size(); i += 31) EXPECT_NEAR((*l.samples)[i], samples[i], 1e-6) << i;
}

TEST(LaneDecoding, Mp3DecodesAndSkipsACorruptFrame) {
    corvane_test::TempDir dir;
    const auto wav = (dir.path() / "src.wav").string();
    const auto mp3 = (dir.path() / "a.mp3").string();
    write_sf(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, sine(44100, 2, 44100));
    ASSERT_EQ(run("lame --quiet -b 128 '" + wav + "' '" + mp3 + "'"), 0);
    const auto whole = lane(player::decode_audio_file(mp3));
    ASSERT_TRUE(whole.samples);
    EXPECT_EQ(whole.sample_rate, 44100u);
    EXPECT_EQ(whole.channels, 2);
    const double secs = static_cast<double>(whole.samples->size() / 2) / 44100.0;
    // The encoder adds delay and padding in whole frames, so the length is only held to within 0.1
    // s, or 4410 frames.
    EXPECT_NEAR(secs, 1.0, 0.1);

    // Garbage over a stretch in the middle: the decoder resyncs and the rest still plays.
    std::string bytes;
    {
        std::ifstream in(mp3, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // At 128 kbit/s and 44.1 kHz an MP3 frame is about 418 bytes, so 600 bytes damage at least two
    // frames in a row. The pattern is the same in every run, and its values stop at 250, so it
    // never contains the 0xff byte that starts a frame header.
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 600; ++i)
        bytes[i] = static_cast<char>(i * 7919 % 251);
    const auto broken = (dir.path() / "broken.mp3").string();
    write_file(broken, bytes);
    const auto partial = lane(player::decode_audio_file(broken));
    ASSERT_TRUE(partial.samples);
    // Only a few of the file's roughly 40 frames are hit, so losing over a quarter would mean that
    // decoding stopped at the damage.
    EXPECT_GT(partial.samples->size(), whole.samples->size() * 3 / 4);
}

}  // namespace

namespace {

// ---- hostile headers: bounded memory, the decoders' own error texts ----

std::uint64_t status_bytes(const std::string& key) {
    // Linux lists these values as "VmRSS:   1234 kB". stoull skips the blanks and stops at the
    // unit, and the factor 1024 turns the figure into bytes. The colon keeps a key from matching a
    // longer one. An absent key or file gives 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}

/// Runs `decode` and returns how far the peak resident memory rose above where it stood.
template <class F>
std::uint64_t peak_rise(F&& decode) {
    // If this write has no effect, the peak stays the highest of the whole process so far, so the
    // result can only come out too large and never hide a rise.
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const std::uint64_t before = status_bytes("VmRSS");
    decode();
    const std::uint64_t peak = status_bytes("VmHWM");
    // The guard keeps the unsigned subtraction from wrapping to a huge number when the peak isn't
    // above the starting size.
    return peak > before ? peak - before : 0;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Overwrites 4 bytes at `at` with `v` in the given byte order.
void patch32(std::string& bytes, std::size_t at, std::uint32_t v, bool big_endian) {
    // For 0xfffffff0 the bytes are ff ff ff f0 in big-endian order and f0 ff ff ff in
    // little-endian. All four positions must lie inside `bytes`, as the index isn't checked.
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * (big_endian ? 3 - i : i))) & 0xff);
}

// Builds files that are sound except for one size or count field, then checks two things for each:
// the outcome, and that memory grew with the real audio and not with the claimed size.
TEST(LaneDecoding, HostileHeadersLoadInBoundedMemory) {
    corvane_test::TempDir dir;
    const auto d = [&](const char* name) { return dir.path() / name; };

    // A 50-byte AIFF whose COMM chunk claims 4 GB.
    AiffSpec tiny;
    tiny.frames = 4;
    tiny.data = std::string(8, '\x10');
    std::string comm_4g = aiff_bytes(tiny);
    // Byte 16 is the COMM size: 12 bytes of FORM header and the 4-byte "COMM" id come before it.
    patch32(comm_4g, 16, 0xfffffff0u, true);
    write_file(d("comm4g.aiff"), comm_4g);
    // An AIFF declaring 2^32-1 frames over 8 bytes of data.
    AiffSpec frames_4g = tiny;
    frames_4g.frames = 0xffffffffu;
    // Taken at its word, this count would need about 8 GB for 16-bit mono samples alone.
    write_file(d("frames4g.aiff"), aiff_bytes(frames_4g));
    // An AIFF whose sample chunk claims 4 GB over 100 real frames.
    AiffSpec ssnd_4g;
    ssnd_4g.frames = 100;
    ssnd_4g.data = std::string(200, '\x01');
    std::string ssnd = aiff_bytes(ssnd_4g);
    // The size field follows the 4-byte id. Every sample byte here is 0x01, so the search can't
    // stop inside the audio.
    patch32(ssnd, ssnd.find("SSND") + 4, 0xfffffff0u, true);
    write_file(d("ssnd4g.aiff"), ssnd);
    // A WAV whose data chunk claims 4 GB over 1000 real frames.
    write_sf(d("ok.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, sine(1000, 2, 44100));
    std::string wav = read_all(d("ok.wav"));
    // RIFF stores its sizes little-endian, unlike AIFF, hence the last argument.
    patch32(wav, wav.find("data") + 4, 0xfffffff0u, false);
    write_file(d("data4g.wav"), wav);
    // A FLAC whose STREAMINFO claims 2^36 - 1 frames over 1000 real ones.
    write_sf(d("ok.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, sine(1000, 2, 44100));
    std::string flac = read_all(d("ok.flac"));
    // Bytes 22..25 of the file hold the low 32 of the 36-bit total; the four bits above them sit
    // in the low half of byte 21.
    flac[21] = static_cast<char>(flac[21] | 0x0f);
    patch32(flac, 22, 0xffffffffu, true);
    write_file(d("frames2e36.flac"), flac);
    // An MP3 whose Xing/Info header claims 2^31 frames over one second of audio.
    write_sf(d("src.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, sine(44100, 2, 44100));
    ASSERT_EQ(run("lame --quiet -b 128 " + d("src.wav").string() + " " + d("ok.mp3").string()), 0);
    std::string mp3 = read_all(d("ok.mp3"));
    // lame tags constant-bit-rate files "Info" and variable ones "Xing"; both share one layout, so
    // either will do. Four flag bytes follow the tag, and the frame count comes after them when
    // bit 0 of the last flag byte is set.
    auto tag = mp3.find("Info");
    if (tag == std::string::npos) tag = mp3.find("Xing");
    ASSERT_NE(tag, std::string::npos);
    ASSERT_TRUE(mp3[tag + 7] & 1);  // the frame count is present
    patch32(mp3, tag + 8, 0x80000000u, true);
    write_file(d("xing2e31.mp3"), mp3);

    struct Case {
        const char* file;
        std::string error_prefix;  ///< empty: decodes
        std::size_t frames;        ///< when it decodes
    };
    // An oversized data chunk is tolerated and yields the frames that are really there, as in
    // ssnd4g and data4g. The AIFF frame count is binding, so frames4g is a read error although its
    // chunk size is right.
    const Case cases[] = {
        {"comm4g.aiff", "AIFF parse failed: ", 0},
        {"frames4g.aiff", "AIFF read failed: ", 0},
        {"ssnd4g.aiff", "", 100},
        {"data4g.wav", "", 1000},
        {"frames2e36.flac", "", 1000},
        {"xing2e31.mp3", "", 44100},
    };
    for (const auto& c : cases) {
        player::DecodeResult r;
        const std::uint64_t rise = peak_rise([&] { r = player::decode_audio_file(d(c.file).string()); });
        // Stays 0 for files that must fail, which leaves them nothing but the fixed allowance
        // below.
        std::uint64_t decoded_bytes = 0;
        if (c.error_prefix.empty()) {
            auto l = lane(r);
            decoded_bytes = l.samples ? l.samples->size() * sizeof(float) : 0;
            // MP3 frames are whole codec frames around the source; the lossless ones are exact.
            if (std::string(c.file).find(".mp3") != std::string::npos)
                EXPECT_NEAR(static_cast<double>(player::lane_frames(l)), static_cast<double>(c.frames), 2400.0)
                    << c.file;
            else
                EXPECT_EQ(player::lane_frames(l), c.frames) << c.file;
        } else {
            EXPECT_EQ(error(r).rfind(c.error_prefix, 0), 0u) << c.file << ": " << error(r);
        }
        // Allows the decoded floats plus 8 MiB of working memory. One second of stereo is only
        // about 350 KB, so a buffer sized from any of the false claims would go far past the
        // limit.
        EXPECT_LT(rise, decoded_bytes + (8u << 20)) << c.file;
    }
}

// ---- Matroska and WebM ----

/// Left and right: two different chords, 2 s at 48 kHz.
std::vector<float> chords(std::size_t frames, int rate) {
    // The two tones of a channel add up to at most 0.5, so nothing clips, and the channels share
    // no frequency, so a swap would show as a large error.
    std::vector<float> s(frames * 2);
    for (std::size_t k = 0; k < frames; ++k) {
        const double t = static_cast<double>(k) / rate;
        s[2 * k] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 660 * t));
        s[2 * k + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 330 * t) + 0.2 * std::sin(2 * M_PI * 1000 * t));
    }
    return s;
}

TEST(LaneDecoding, MatroskaAndWebmDecodeToTheirWavSource) {
    corvane_test::TempDir dir;
    const int rate = 48000;
    const auto source = chords(2 * rate, rate);
    write_sf(dir.path() / "src.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, rate, source);
    struct Case {
        const char* file;
        const char* codec;
    };
    // The last case has no extension at all, so the container must be recognised from its content.
    for (Case c : {Case{"opus.webm", "libopus"}, Case{"vorbis.webm", "libvorbis"}, Case{"opus.mkv", "libopus"},
                   Case{"vorbis.mkv", "libvorbis"}, Case{"opus_no_extension", "libopus"}}) {
        const auto out = dir.path() / c.file;
        // ffmpeg is told the container outright because it can't infer one from a name without an
        // extension.
        const std::string container = std::string(c.file).find("webm") != std::string::npos ? "webm" : "matroska";
        ASSERT_EQ(run("ffmpeg -nostdin -v error -y -i " + (dir.path() / "src.wav").string() + " -c:a " + c.codec +
                      " -b:a 160k -f " + container + " " + out.string()),
                  0)
            << c.file;
        auto l = lane(player::decode_audio_file(out.string()));
        ASSERT_TRUE(l.samples) << c.file;
        EXPECT_EQ(l.sample_rate, 48000u) << c.file;
        EXPECT_EQ(l.channels, 2u) << c.file;
        const std::size_t frames = player::lane_frames(l);
        // Vorbis encoded straight into Matroska carries no end trim, so the last codec block (at
        // most 2048 frames) may be decoded whole; Opus is trimmed exactly.
        EXPECT_GE(frames, static_cast<std::size_t>(2 * rate) - 1) << c.file;
        EXPECT_LE(frames, static_cast<std::size_t>(2 * rate) + 2048) << c.file;
        // Compared sample by sample after decoding: the codec's error stays far below the signal.
        double err = 0, sig = 0;
        // Only the overlap is compared, counted in samples: the decode may run past the source by
        // up to one codec block.
        const std::size_t n = std::min(frames, source.size() / 2) * 2;
        for (std::size_t i = 0; i < n; ++i) {
            err += (static_cast<double>((*l.samples)[i]) - source[i]) * ((*l.samples)[i] - source[i]);
            sig += static_cast<double>(source[i]) * source[i];
        }
        // 20 dB means the error's energy is below a hundredth of the signal's. A codec delay left
        // at the start would shift all samples against the source and push the error up.
        EXPECT_GT(10 * std::log10(sig / err), 20.0) << c.file;
    }
}

/// ffmpeg's own decode of `path` as interleaved 32-bit float samples.
std::vector<float> ffmpeg_decode(const fs::path& path) {
    // Collects what ffmpeg prints on its standard output, in the file's own rate and channel
    // count. The bytes are read straight into floats, which needs a little-endian host. The result
    // is empty if the process can't start or prints nothing, and the caller has to check for that.
    std::vector<float> out;
    const std::string cmd = "ffmpeg -nostdin -v error -i " + path.string() + " -f f32le -c:a pcm_f32le - 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    float buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, sizeof(float), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
    ::pclose(p);
    return out;
}

TEST(LaneDecoding, MatroskaDecodesAsFfmpegDoesWithEachCodecsPaddingTrimmed) {
    corvane_test::TempDir dir;
    const int rate = 44100;
    // The number is odd, so no even block size divides it and the last block of each codec is
    // partly padding that must be trimmed.
    const std::size_t frames = 50001;  // no whole number of codec blocks
    const auto source = chords(frames, rate);
    write_sf(dir.path() / "src16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, rate, source);
    write_sf(dir.path() / "src24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, rate, source);
    const std::string wav16 = (dir.path() / "src16.wav").string();
    // Vorbis made in Ogg and moved to Matroska keeps its exact end as the last block's
    // DiscardPadding; Vorbis encoded straight into Matroska has no record of its end.
    ASSERT_EQ(run("ffmpeg -nostdin -v error -y -i " + wav16 + " -c:a libvorbis " + (dir.path() / "v.ogg").string()), 0);
    struct Case {
        const char* file;
        std::string make;
        std::size_t frames;  ///< what a trimmed decode gives; 0: whatever ffmpeg gives
    };
    const auto at = [&](const char* f) { return (dir.path() / f).string(); };
    // The two rows with 0 have no fixed length to check: directly encoded Vorbis doesn't record
    // its end, and Opus decodes at 48 kHz, where 50001 frames become about 54423. Their length is
    // still held to ffmpeg's.
    const Case cases[] = {
        {"flac16.mka", "ffmpeg -nostdin -v error -y -i " + wav16 + " -c:a flac -f matroska " + at("flac16.mka"),
         frames},
        {"flac24.mka",
         "ffmpeg -nostdin -v error -y -i " + at("src24.wav") + " -c:a flac -sample_fmt s32 -f matroska " +
             at("flac24.mka"),
         frames},
        {"flac.webm", "ffmpeg -nostdin -v error -y -i " + wav16 + " -c:a flac -f matroska " + at("flac.webm"), frames},
        {"vorbis_from_ogg.mka",
         "ffmpeg -nostdin -v error -y -i " + at("v.ogg") + " -c:a copy -f matroska " + at("vorbis_from_ogg.mka"),
         frames},
        {"vorbis.mka", "ffmpeg -nostdin -v error -y -i " + wav16 + " -c:a libvorbis -f matroska " + at("vorbis.mka"),
         0},
        {"opus.mka", "ffmpeg -nostdin -v error -y -i " + wav16 + " -c:a libopus -f matroska " + at("opus.mka"), 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(run(c.make), 0) << c.file;
        const fs::path path = dir.path() / c.file;
        auto r = player::decode_audio_file(path.string());
        // Stops before `samples` is dereferenced below, and shows the decoder's own message.
        ASSERT_TRUE(std::holds_alternative<player::LaneBuffer>(r)) << c.file << ": " << error(r);
        auto l = lane(r);
        const auto theirs = ffmpeg_decode(path);
        ASSERT_FALSE(theirs.empty()) << c.file;
        EXPECT_EQ(l.channels, 2u) << c.file;
        ASSERT_EQ(l.samples->size(), theirs.size()) << c.file;
        if (c.frames) {
            EXPECT_EQ(player::lane_frames(l), c.frames) << c.file;
        }
        // Counts mismatches and reports them once, since a single slip in alignment could
        // otherwise print a hundred thousand failures. The comparison is exact, also for the lossy
        // codecs.
        std::size_t differ = 0;
        for (std::size_t i = 0; i < theirs.size(); ++i) differ += (*l.samples)[i] != theirs[i];
        EXPECT_EQ(differ, 0u) << c.file;
    }
    // FLAC is lossless: the samples are the 24-bit source's own, as its WAV decodes.
    auto flac = lane(player::decode_audio_file(at("flac24.mka")));
    auto wav = lane(player::decode_audio_file(at("src24.wav")));
    EXPECT_EQ(flac.sample_rate, static_cast<std::uint32_t>(rate));
    EXPECT_EQ(*flac.samples, *wav.samples);
}

}  // namespace

namespace {

// ---- decoding straight to the stream's rate ----

TEST(LaneDecoding, DecodingToTheStreamRateMatchesDecodingThenResampling) {
    corvane_test::TempDir dir;
    const auto src = sine(44100, 2, 44100, 997.0);
    write_sf(dir.path() / "t.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, src);
    write_sf(dir.path() / "t.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 44100, src);
    ASSERT_EQ(run("sox " + (dir.path() / "t.wav").string() + " " + (dir.path() / "t.aiff").string()), 0);
    ASSERT_EQ(run("lame --quiet -b 192 " + (dir.path() / "t.wav").string() + " " + (dir.path() / "t.mp3").string()), 0);
    ASSERT_EQ(run("ffmpeg -nostdin -v error -y -i " + (dir.path() / "t.wav").string() + " -c:a libvorbis -f webm " +
                  (dir.path() / "t.webm").string()),
              0);
    for (const char* name : {"t.wav", "t.flac", "t.aiff", "t.mp3", "t.webm"}) {
        const std::string path = (dir.path() / name).string();
        auto native = lane(player::decode_audio_file(path));
        const auto expected = player::resample_lane(native, 48000);
        // Filled in by the call below with the rate and frame count of the file as stored, before
        // conversion, so it must match the native decode and not the 48 kHz result.
        player::SourceShape shape;
        auto direct = lane(player::decode_audio_file(path, 48000, &shape));
        EXPECT_EQ(shape.rate, native.sample_rate) << name;
        EXPECT_EQ(shape.frames, player::lane_frames(native)) << name;
        EXPECT_EQ(direct.sample_rate, 48000u) << name;
        // Fatal on a mismatch because the loop below indexes both buffers by the length of the
        // first.
        ASSERT_EQ(player::lane_frames(direct), player::lane_frames(expected)) << name;
        float worst = 0.0f;
        for (std::size_t i = 0; i < direct.samples->size(); ++i)
            worst = std::max(worst, std::fabs((*direct.samples)[i] - (*expected.samples)[i]));
        // Close but not bit-identical is enough: 1e-4 is 80 dB below full scale.
        EXPECT_LT(worst, 1e-4f) << name;
    }
    // At the file's own rate nothing is converted.
    auto same = lane(player::decode_audio_file((dir.path() / "t.wav").string(), 44100, nullptr));
    EXPECT_EQ(same.sample_rate, 44100u);
    EXPECT_EQ(player::lane_frames(same), 44100u);
}

}  // namespace
