// The exports of the in-memory master: exact bytes of WAV and AIFF files, the quantiser and its
// dither, every refusal, and the files read back by an independent reader (sndfile-info).
#include "audio_meta/pcm_writers.hpp"

#include "commands/exports.hpp"
#include "desktop/support/failure_of.hpp"
#include "desktop/support/harness.hpp"
#include "shell/command_error.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

namespace {

namespace am = corvane_lib::audio_meta;
namespace cmd = corvane_lib::commands;
using corvane_lib::audio_state::AudioBufferState;
using corvane_lib::audio_state::LaneBuffer;
using Bytes = std::vector<std::uint8_t>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::shared_ptr<AudioBufferState> store_of(std::vector<float> samples, std::uint32_t rate = 44100,
                                           std::uint16_t channels = 1) {
    auto s = std::make_shared<AudioBufferState>();
    s->set(LaneBuffer{std::make_shared<const std::vector<float>>(std::move(samples)), rate, channels});
    return s;
}

Bytes slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}
using corvane_test::failure_of;
// Output of an independent reader of the file.
std::string sndfile_info(const std::filesystem::path& p) {
    std::string out;
    FILE* pipe = popen(("sndfile-info '" + p.string() + "' 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
    return out;
}

TEST(Quantise, RoundsClampsAndMapsNaN) {
    struct Case {
        float x;
        std::int32_t full_scale, expected;
    };
    const Case cases[] = {
        {1.0f, am::kFullScale16, 32767},        {-1.0f, am::kFullScale16, -32767},
        {1.5f, am::kFullScale16, 32767},        {kNaN, am::kFullScale16, 0},
        {-7.0f, am::kFullScale16, -32767},      {1.0f, am::kFullScale24, 8388607},
        {-1.0f, am::kFullScale24, -8388607},    {kNaN, am::kFullScale24, 0},
        {2.5f / 32767.0f, am::kFullScale16, 3}, {-2.5f / 32767.0f, am::kFullScale16, -3},  // halves away from zero
    };
    std::uint32_t state = 1;
    for (const auto& c : cases) EXPECT_EQ(am::quantise(c.x, c.full_scale, false, state), c.expected) << c.x;
    EXPECT_EQ(state, 1u) << "no noise drawn without dither";
}

TEST(Dither, SeedAndNoiseFollowTheGenerator) {
    EXPECT_EQ(am::dither_seed_from(std::nullopt), 0xE35E67B1u);
    EXPECT_EQ(am::dither_seed_from(0), 1u);
    EXPECT_EQ(am::dither_seed_from(1), 0x9E3779B9u);
    EXPECT_EQ(am::dither_seed_from(2), 0x3C6EF372u);  // 2 * 0x9E3779B9 in 32 bits
    // From state 1: xorshift32 gives a = 270369, b = 67634689.
    std::uint32_t s = 1;
    float n = am::tpdf_noise(s);
    EXPECT_EQ(s, 67634689u);
    EXPECT_EQ(n, float(270369 >> 8) / 16777216.0f - float(67634689 >> 8) / 16777216.0f);
    for (int i = 0; i < 10000; ++i) {
        float v = am::tpdf_noise(s);
        ASSERT_GT(v, -1.0f);
        ASSERT_LT(v, 1.0f);
    }
}

struct WavCase {
    const char* name;
    std::uint16_t bit_depth;
    Bytes data;  // the bytes after the 44-byte header
};

TEST(ExportWav, WritesTheExactBytes) {
    const std::vector<float> samples = {1.0f, -1.0f, 1.5f, kNaN};
    std::uint32_t nan_bits;
    std::memcpy(&nan_bits, &kNaN, 4);
    const WavCase cases[] = {
        {"16 bits", 16, {0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x7F, 0x00, 0x00}},
        {"24 bits", 24, {0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00}},
        {"32-bit float, unchanged",
         32,
         {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0xC0, 0x3F, Bytes::value_type(nan_bits),
          Bytes::value_type(nan_bits >> 8), Bytes::value_type(nan_bits >> 16), Bytes::value_type(nan_bits >> 24)}},
    };
    corvane_test::TempDir dir;
    auto store = store_of(samples, 48000, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir.path() / (std::string(c.name) + ".wav");
        EXPECT_EQ(cmd::export_mastered_wav(*store, path.string(), c.bit_depth, false), path.string());
        Bytes b = slurp(path);
        ASSERT_EQ(b.size(), 44 + c.data.size());
        EXPECT_EQ(Bytes(b.begin() + 44, b.end()), c.data);
        const std::uint32_t bytes = c.bit_depth / 8;
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
        EXPECT_EQ(le32(b, 4), c.data.size() + 36);
        EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(le32(b, 16), 16u);
        EXPECT_EQ(b[20], c.bit_depth == 32 ? 3 : 1);
        EXPECT_EQ(b[22], 2);
        EXPECT_EQ(le32(b, 24), 48000u);
        EXPECT_EQ(le32(b, 28), 48000u * 2 * bytes);
        EXPECT_EQ(b[32], 2 * bytes);
        EXPECT_EQ(b[34], c.bit_depth);
        EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
        EXPECT_EQ(le32(b, 40), c.data.size());
    }
}

TEST(ExportWav, DitheredSilenceStaysWithinOneStep) {
    corvane_test::TempDir dir;
    auto store = store_of(std::vector<float>(20000, 0.0f));
    auto path = dir.path() / "silence.wav";
    cmd::export_mastered_wav(*store, path.string(), 16, std::nullopt);  // dither defaults to on at 16 bits
    Bytes b = slurp(path);
    ASSERT_EQ(b.size(), 44u + 40000u);
    std::set<int> values;
    for (std::size_t i = 44; i < b.size(); i += 2) values.insert(std::int16_t(b[i] | b[i + 1] << 8));
    EXPECT_TRUE(values.count(1) && values.count(-1)) << "the noise reaches the output";
    for (int v : values) EXPECT_TRUE(v >= -1 && v <= 1) << v;
    // Dither asked for at 24 bits is not applied.
    auto p24 = dir.path() / "silence24.wav";
    cmd::export_mastered_wav(*store, p24.string(), 24, true);
    Bytes c = slurp(p24);
    EXPECT_TRUE(std::all_of(c.begin() + 44, c.end(), [](std::uint8_t x) { return x == 0; }));
}

TEST(ExportWav, RefusalsAndEdges) {
    corvane_test::TempDir dir;
    AudioBufferState empty;
    auto nowhere = dir.path() / "none.wav";
    EXPECT_EQ(failure_of([&] { cmd::export_mastered_wav(empty, nowhere.string(), std::nullopt, std::nullopt); }),
              "no mastered audio in memory");
    EXPECT_EQ(failure_of([&] { cmd::export_mastered(empty, nowhere.string(), 16, "aiff", std::nullopt); }),
              "no mastered audio in memory");
    EXPECT_EQ(failure_of([&] { cmd::export_mastered_temp_wav(empty, dir.path()); }), "no mastered audio in memory");
    EXPECT_FALSE(std::filesystem::exists(nowhere));

    auto store = store_of({0.5f, -0.5f});
    auto eight = dir.path() / "eight.wav";
    std::ofstream(eight, std::ios::binary) << "previous";
    EXPECT_EQ(failure_of([&] { cmd::export_mastered_wav(*store, eight.string(), 8, false); }),
              "unsupported bit depth: 8");
    EXPECT_EQ(slurp(eight), (Bytes{'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}))
        << "a refused export leaves the file as it was";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
        << "and no partial file beside it";

    auto blocked = dir.path() / "no-folder" / "x.wav";
    EXPECT_EQ(failure_of([&] { cmd::export_mastered_wav(*store, blocked.string(), 16, false); }),
              "could not create WAV: No such file or directory (os error 2)");

    auto empty_master = store_of({});
    auto zero = dir.path() / "zero.wav";
    cmd::export_mastered_wav(*empty_master, zero.string(), 16, true);
    Bytes z = slurp(zero);
    ASSERT_EQ(z.size(), 44u);
    EXPECT_EQ(le32(z, 4), 36u);
    EXPECT_EQ(le32(z, 40), 0u);
}

TEST(ExportWav, FormatsOtherThanLowerCaseAiffWriteWav) {
    corvane_test::TempDir dir;
    auto store = store_of({0.25f});
    for (const char* format : {"wav", "WAV", "AIFF", "flac", ""}) {
        auto path = dir.path() / (std::string("f") + format + ".out");
        cmd::export_mastered(*store, path.string(), std::nullopt, std::string(format), std::nullopt);
        Bytes b = slurp(path);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF") << format;
        EXPECT_EQ(b[34], 24) << format;
    }
}

TEST(ExportWav, SizesBeyondTheHeaderFieldsAreRefused) {
    // Only the header is computed: the span is never read when it is refused.
    std::vector<float> one(1);
    std::span<const float> huge(one.data(), (std::size_t{1} << 30) + 1);  // 4 GiB + 4 bytes at 32 bits
    corvane_test::TempDir dir;
    auto path = dir.path() / "huge.wav";
    FILE* f = std::fopen(path.c_str(), "wb");
    am::BufferedFile out(fileno(f));
    auto e = am::write_wav_file(out, huge, 44100, 2, 32, false);
    std::fclose(f);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->io);
    EXPECT_EQ(e->text, "WAV data of 4294967300 bytes is too large for the 32-bit size fields");
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    // 65535 channels of 4 bytes do not fit the 16-bit block align.
    f = std::fopen(path.c_str(), "wb");
    am::BufferedFile out2(fileno(f));
    e = am::write_wav_file(out2, std::span<const float>(one), 44100, 65535, 32, false);
    std::fclose(f);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, "WAV block align 262140 or byte rate 11560374000 is too large for its header field");

    // AIFF: 2^31 24-bit samples are 6 GiB of sample bytes.
    std::vector<std::int32_t> ints(1);
    f = std::fopen(path.c_str(), "wb");
    am::BufferedFile out3(fileno(f));
    am::AiffWriter aiff;
    ASSERT_FALSE(aiff.start(out3, 2, 44100.0, 24));
    auto a = aiff.write(std::span<const std::int32_t>(ints.data(), std::size_t{1} << 31));
    std::fclose(f);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "AIFF data of 6442450944 bytes is too large for the 32-bit size fields");
}

TEST(ExportAiff, WritesTheExactBytes) {
    corvane_test::TempDir dir;
    // A stereo master of 5 samples at 24 bits: 3 frames, 15 sample bytes and a pad byte.
    auto store = store_of({1.0f, -1.0f, 0.0f, kNaN, 0.5f}, 44100, 2);
    auto path = dir.path() / "x.aiff";
    EXPECT_EQ(cmd::export_mastered(*store, path.string(), std::nullopt, "aiff", false), path.string());
    Bytes b = slurp(path);
    const Bytes expected_head = {'F', 'O', 'R', 'M', 0,   0,   0, 62, 'A', 'I', 'F',  'F',  'C',  'O',  'M', 'M', 0, 0,
                                 0,   18,  0,   2,   0,   0,   0, 3,  0,   24,  0x40, 0x0E, 0xAC, 0x44, 0,   0,   0, 0,
                                 0,   0,   'S', 'S', 'N', 'D', 0, 0,  0,   23,  0,    0,    0,    0,    0,   0,   0, 0};
    const Bytes expected_samples = {0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0x00, 0};
    ASSERT_EQ(b.size(), expected_head.size() + expected_samples.size());
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 54), expected_head);
    EXPECT_EQ(Bytes(b.begin() + 54, b.end()), expected_samples);
    EXPECT_EQ(be32(b, 4), b.size() - 8);
}

TEST(ExportAiff, SixteenBitsAndRefusals) {
    corvane_test::TempDir dir;
    auto store = store_of({1.0f, -1.0f}, 48000, 1);
    auto path = dir.path() / "x16.aiff";
    cmd::export_mastered(*store, path.string(), 16, "aiff", false);
    Bytes b = slurp(path);
    ASSERT_EQ(b.size(), 58u);  // even sample bytes: no pad
    EXPECT_EQ(Bytes(b.begin() + 54, b.end()), (Bytes{0x7F, 0xFF, 0x80, 0x01}));
    EXPECT_EQ(be32(b, 22), 2u);

    auto p32 = dir.path() / "x32.aiff";
    EXPECT_EQ(failure_of([&] { cmd::export_mastered(*store, p32.string(), 32, "aiff", std::nullopt); }),
              "AIFF does not support 32-bit float");
    EXPECT_FALSE(std::filesystem::exists(p32));
    auto zero_rate = store_of({0.0f}, 0, 1);
    auto pz = dir.path() / "zero.aiff";
    EXPECT_EQ(failure_of([&] { cmd::export_mastered(*zero_rate, pz.string(), 16, "aiff", std::nullopt); }),
              "AIFF writer init failed: sample rate 0.000000 is below 0.001");
    EXPECT_EQ(
        failure_of([&] { cmd::export_mastered(*store, (dir.path() / "no" / "x.aiff").string(), 16, "aiff", false); }),
        "could not create AIFF: No such file or directory (os error 2)");
}

TEST(ExportFiles, ReadBackByAnIndependentReader) {
    corvane_test::TempDir dir;
    std::vector<float> samples(2 * 4410);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(0.01f * float(i));
    auto store = store_of(samples, 44100, 2);
    struct Case {
        const char* file;
        std::optional<std::string> format;
        std::uint16_t bits;
        const char* expect_format;
    };
    const Case cases[] = {
        {"a16.wav", std::nullopt, 16, "Format      : 0x00010002"},
        {"a24.wav", std::nullopt, 24, "Format      : 0x00010003"},
        {"a32.wav", std::nullopt, 32, "Format      : 0x00010006"},
        {"a16.aiff", "aiff", 16, "Format      : 0x00020002"},
        {"a24.aiff", "aiff", 24, "Format      : 0x00020003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto path = dir.path() / c.file;
        cmd::export_mastered(*store, path.string(), c.bits, c.format, true);
        std::string info = sndfile_info(path);
        EXPECT_NE(info.find("Sample Rate : 44100"), std::string::npos) << info;
        EXPECT_NE(info.find("Frames      : 4410"), std::string::npos) << info;
        EXPECT_NE(info.find("Channels    : 2"), std::string::npos) << info;
        EXPECT_NE(info.find(c.expect_format), std::string::npos) << info;
    }
}

TEST(ExportTemp, WritesFloatWavInAPrivateFolder) {
    corvane_test::TempDir root;
    auto store = store_of({0.5f, 2.0f});
    std::string path = cmd::export_mastered_temp_wav(*store, root.path());
    auto folder = root.path() / ("corvane-" + std::to_string(geteuid()));
    EXPECT_EQ(path, (folder / ("corvane-export-" + std::to_string(getpid()) + ".wav")).string());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Bytes b = slurp(path);
    ASSERT_EQ(b.size(), 52u);
    EXPECT_EQ(b[20], 3);
    EXPECT_EQ(b[34], 32);
    EXPECT_EQ(le32(b, 48), 0x40000000u) << "2.0 kept as it is";
    // The same file again on the next call.
    EXPECT_EQ(cmd::export_mastered_temp_wav(*store, root.path()), path);
}

TEST(ExportTemp, RefusesAFolderThatIsALinkOrOpenToOthers) {
    corvane_test::TempDir root, elsewhere;
    auto folder = root.path() / ("corvane-" + std::to_string(geteuid()));
    std::filesystem::create_directory_symlink(elsewhere.path(), folder);
    auto store = store_of({0.5f});
    auto text = failure_of([&] { cmd::export_mastered_temp_wav(*store, root.path()); });
    EXPECT_TRUE(text.starts_with("could not create temp WAV: ")) << text;
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

    std::filesystem::remove(folder);
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    text = failure_of([&] { cmd::export_mastered_temp_wav(*store, root.path()); });
    EXPECT_EQ(text, "could not create temp WAV: " + folder.string() + ": Permission denied (os error 13)");
}

}  // namespace
