#include "velmora/dsp/levels.hpp"
#include "velmora/dsp/resample.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/io/audio_fixtures.hpp"
#include "velmora/io/manifest.hpp"
#include "velmora/io/staged_sound_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sndfile.h>

#include <limits>
#include <numbers>
#include <random>
#include <sstream>

namespace velmora {
namespace {

using testing::TempDir;

TEST(WavNeedsRf64, SwitchesAtTheRiffLimit) {
    const struct {
        std::optional<std::int64_t> frames;
        std::int64_t channels;
        long long bits;
        bool expected;
    } cases[] = {
        {1073479680, 2, 16, true},  // exactly 4,293,918,720 bytes of samples
        {1073479679, 2, 16, false},   {715653120, 2, 24, true}, {715653119, 2, 24, false},
        {std::nullopt, 2, 16, false}, {0, 2, 32, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wav_needs_rf64(c.frames, c.channels, c.bits), c.expected) << c.frames.value_or(-1) << " " << c.bits;
    }
    EXPECT_EQ(wav_format("big.WAV", 1073479680, 2, 16), std::optional<std::string>("RF64"));
    EXPECT_EQ(wav_format("big.w64", 1073479680, 2, 16), std::nullopt);
    EXPECT_EQ(wav_format("small.wav", 1000, 2, 16), std::nullopt);
}

TEST(CheckContainerSize, PlainWavAndAiffStopAtTheRiffLimit) {
    for (int major : {SF_FORMAT_WAV, SF_FORMAT_AIFF}) {
        EXPECT_NO_THROW(check_container_size(major | SF_FORMAT_PCM_16, RIFF_MAX_BYTES));
        EXPECT_THROW(check_container_size(major | SF_FORMAT_PCM_24, RIFF_MAX_BYTES + 1), OSError);
    }
    for (int format :
         {SF_FORMAT_RF64 | SF_FORMAT_PCM_16, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, SF_FORMAT_W64 | SF_FORMAT_FLOAT})
        EXPECT_NO_THROW(check_container_size(format, RIFF_MAX_BYTES * 4));
}

TEST(ContainerForPath, NamesTheContainerOrFails) {
    EXPECT_EQ(container_for_path("x.wav"), SF_FORMAT_WAV);
    EXPECT_EQ(container_for_path("x.Aiff"), SF_FORMAT_AIFF);
    EXPECT_EQ(container_for_path("x.flac"), SF_FORMAT_FLAC);
    EXPECT_EQ(container_for_path("x.mp3"), SF_FORMAT_MPEG);
    EXPECT_THROW(container_for_path("x.xyz"), ValueError);
    EXPECT_THROW(container_for_path("artifact"), ValueError);
}

// Each write read back by soxi, which has its own WAV/AIFF readers and decodes FLAC and MP3
// through other libraries.
TEST(WriteAudio, WritesEachContainerAndDepth) {
    if (!testing::have_soxi()) GTEST_SKIP() << "soxi not installed";
    TempDir dir;
    const struct {
        const char* name;
        long long bits;
        const char* type;
        const char* soxi_bits;
        const char* subtype;
    } cases[] = {
        {"a.wav", 16, "wav", "16", "PCM_16"},   {"b.wav", 24, "wav", "24", "PCM_24"},
        {"c.wav", 32, "wav", "32", "PCM_32"},   {"d.aiff", 24, "aiff", "24", "PCM_24"},
        {"e.flac", 16, "flac", "16", "PCM_16"}, {"f.flac", 24, "flac", "24", "PCM_24"},
        {"g.wav", 8, "wav", "16", "PCM_16"},  // depths outside the table are written as 16-bit
    };
    const FloatBuffer buf = testing::sine(4410, 2, 44100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "nested" / c.name;  // parent folders are created
        WriteOptions opt;
        opt.bit_depth = c.bits;
        write_audio(path, buf, 44100, opt);
        EXPECT_EQ(testing::soxi(path, 't'), c.type);
        EXPECT_EQ(testing::soxi(path, 'b'), c.soxi_bits);
        EXPECT_EQ(testing::soxi(path, 'c'), "2");
        EXPECT_EQ(testing::soxi(path, 'r'), "44100");
        EXPECT_EQ(testing::soxi(path, 's'), "4410");
        EXPECT_EQ(read_audio_info(path).subtype, c.subtype);
        const auto [back, rate] = read_audio(path);
        ASSERT_EQ(back.frames(), 4410u);
        for (std::size_t i = 0; i < back.samples().size(); ++i)
            ASSERT_NEAR(back.samples()[i], buf.samples()[i], 1.0 / 16384) << i;
    }
}

TEST(WriteAudio, LossyContainersTakeTheirOwnEncoding) {
    TempDir dir;
    write_audio(dir / "x.mp3", testing::sine(44100, 2), 44100);
    write_audio(dir / "x.ogg", testing::sine(44100, 1), 44100);
    EXPECT_EQ(read_audio_info(dir / "x.mp3").subtype, "MPEG_LAYER_III");
    EXPECT_EQ(read_audio_info(dir / "x.ogg").subtype, "VORBIS");
}

TEST(WriteAudio, OutOfRangeSamplesClipInsteadOfWrapping) {
    TempDir dir;
    FloatBuffer hot(4, 1, std::vector<float>{1.0f, 1.5f, -1.5f, 4.0f});
    for (const char* name : {"hot.wav", "hot.flac", "hot.aiff", "hot24.wav", "hot32.wav"}) {
        WriteOptions opt;
        opt.bit_depth = std::string(name).find("24") != std::string::npos   ? 24
                        : std::string(name).find("32") != std::string::npos ? 32
                                                                            : 16;
        opt.dither = false;
        // Both sample types the engine writes.
        if (opt.bit_depth == 24)
            write_audio(dir / name, hot.as<double>(), 44100, opt);
        else
            write_audio(dir / name, hot, 44100, opt);
        const auto [back, rate] = read_audio(dir / name);
        EXPECT_NEAR(back(0, 0), 1.0, 1e-4) << name;
        EXPECT_NEAR(back(1, 0), 1.0, 1e-4) << name;
        EXPECT_NEAR(back(2, 0), -1.0, 1e-4) << name;
        EXPECT_NEAR(back(3, 0), 1.0, 1e-4) << name;
    }
}

TEST(WriteAudio, DitherOnlyAtSixteenBits) {
    TempDir dir;
    const FloatBuffer buf = testing::sine(8000, 2, 44100, 441.0, 0.3);
    const struct {
        long long bits;
        bool dither;
        bool differ;
    } cases[] = {{16, true, true}, {16, false, false}, {24, true, false}, {32, true, false}};
    for (const auto& c : cases) {
        WriteOptions opt;
        opt.bit_depth = c.bits;
        opt.dither = c.dither;
        write_audio(dir / "one.wav", buf, 44100, opt);
        write_audio(dir / "two.wav", buf, 44100, opt);
        EXPECT_EQ(testing::read_bytes(dir / "one.wav") != testing::read_bytes(dir / "two.wav"), c.differ)
            << c.bits << " " << c.dither;
    }
}

TEST(WriteAudio, DitheredWriteOfManyBlocksKeepsEveryFrameInPlace) {
    // Longer than the writer's dither block, and than a batch of its blocks, with lengths that
    // are not multiples of either; floats and doubles (which the writer encodes itself). Noise
    // under one step moves a rounded 16-bit value by at most one step.
    for (const std::size_t frames : {std::size_t{150001}, std::size_t{1100001}})
        for (const bool doubles : {false, true}) {
            TempDir dir;
            const FloatBuffer floats = testing::sine(frames, 2, 44100, 997.0, 0.5);
            auto write = [&](const std::filesystem::path& path, const WriteOptions& o) {
                if (doubles)
                    write_audio(path, floats.as<double>(), 44100, o);
                else
                    write_audio(path, floats, 44100, o);
            };
            WriteOptions plain;
            plain.dither = false;
            write(dir / "plain.wav", plain);
            write(dir / "dithered.wav", WriteOptions{});
            const auto [a, rate_a] = read_audio(dir / "plain.wav");
            const auto [b, rate_b] = read_audio(dir / "dithered.wav");
            ASSERT_EQ(b.frames(), frames);
            std::size_t moved = 0;
            for (std::size_t i = 0; i < a.samples().size(); ++i) {
                const double steps = std::fabs(static_cast<double>(b.samples()[i]) - a.samples()[i]) * 32768.0;
                ASSERT_LE(steps, 1.0) << frames << " " << doubles << " " << i;
                moved += steps > 0.0;
            }
            EXPECT_GT(moved, a.samples().size() / 4) << frames << " " << doubles;  // the noise is there
        }
}

// The writer's own 16-bit encoding gives the very values the library writes: edges of the
// range, ties, values past full scale and random ones, read back as stored integers.
TEST(WriteAudio, Pcm16EncodingIsTheLibrarys) {
    std::vector<double> x = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             1.5,
                             -1.5,
                             0.5 / 32768,
                             1.5 / 32768,
                             2.5 / 32768,
                             -0.5 / 32768,
                             -1.5 / 32768,
                             32767.5 / 32768,
                             -32768.5 / 32768,
                             0.99999,
                             -0.99999,
                             0.5 / 32767,
                             1.5 / 32767,
                             1e-300,
                             -1e-300,
                             1e300,
                             -1e300,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> spread(-1.2, 1.2);
    for (int i = 0; i < 100000; ++i) x.push_back(spread(rng));
    TempDir dir;
    WriteOptions plain;
    plain.dither = false;
    write_audio(dir / "plain.wav", AudioBuffer(x.size(), 1, x), 44100, plain);
    SF_INFO info{};
    SNDFILE* f = sf_open((dir / "plain.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> stored(x.size());
    ASSERT_EQ(sf_read_short(f, stored.data(), static_cast<sf_count_t>(stored.size())),
              static_cast<sf_count_t>(stored.size()));
    sf_close(f);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(pcm16_of(x[i]), stored[i]) << i << " " << x[i];
}

TEST(ApplyTpdfDither, IsTriangularWithinOneLsbAndLeavesTheInputAlone) {
    const FloatBuffer silence(20000, 2);
    const FloatBuffer d = apply_tpdf_dither(silence, 16);
    const double lsb = 1.0 / 32768;
    double sum = 0, inner = 0;
    for (float s : d.samples()) {
        ASSERT_LE(std::fabs(s), lsb);
        sum += s;
        if (std::fabs(s) < lsb / 2) inner += 1;
    }
    const double n = static_cast<double>(d.samples().size());
    EXPECT_NEAR(sum / n, 0.0, lsb * 0.02);
    EXPECT_NEAR(inner / n, 0.75, 0.02);  // a triangle puts 3/4 of its mass within half its width
    for (float s : silence.samples()) ASSERT_EQ(s, 0.0f);
    EXPECT_NE(apply_tpdf_dither(silence, 16).samples(), d.samples());  // reseeded per call
}

TEST(AudioBlockWriter, PublishesOnCloseOnly) {
    TempDir dir;
    const auto dest = dir / "out" / "mix.wav";
    const FloatBuffer block = testing::sine(1000, 2);
    {
        AudioBlockWriter w(dest, 48000, 2, 24);
        const auto temp = w.temporary_path();
        EXPECT_EQ(temp.parent_path(), dest.parent_path());
        EXPECT_THAT(temp.filename().string(), ::testing::MatchesRegex("\\.mix\\..+\\.wav"));
        w.write(block);
        w.write(block.as<double>());
        EXPECT_FALSE(std::filesystem::exists(dest));
        w.close();
        w.close();  // a second close does nothing
        EXPECT_FALSE(std::filesystem::exists(temp));
        try {
            w.write(block);
            ADD_FAILURE();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "cannot write to a closed AudioBlockWriter");
        }
    }
    const AudioInfo info = read_audio_info(dest);
    EXPECT_EQ(info.frames, 2000);
    EXPECT_EQ(info.sample_rate, 48000);
    EXPECT_EQ(info.subtype, "PCM_24");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest.parent_path()), {}), 1);
}

TEST(AudioBlockWriter, ExpectedLengthPastTheRiffLimitWritesRf64) {
    TempDir dir;
    AudioBlockWriter big(dir / "long.wav", 44100, 2, 16, false, 1073479680);
    big.write(testing::sine(100, 2));
    big.close();
    EXPECT_EQ(read_audio_info(dir / "long.wav").format, "RF64");
    AudioBlockWriter small(dir / "short.wav", 44100, 2, 16, false, 1073479679);
    small.write(testing::sine(100, 2));
    small.close();
    EXPECT_EQ(read_audio_info(dir / "short.wav").format, "WAV");
}

TEST(AudioBlockWriter, AbandonedWriterLeavesTheDestinationAsItWas) {
    TempDir dir;
    const auto dest = dir / "mix.wav";
    testing::write_bytes(dest, "previous content");
    try {
        AudioBlockWriter w(dest, 44100, 2);
        w.write(testing::sine(100, 2));
        w.write(testing::sine(100, 3));
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "audio block has 3 channels; expected 2");
    }
    EXPECT_EQ(testing::read_bytes(dest), "previous content");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

TEST(AudioBlockWriter, RefusesBadArgumentsBeforeCreatingAnything) {
    TempDir dir;
    const struct {
        int channels;
        long long bits;
        const char* message;
    } cases[] = {
        {2, 20, "unsupported bit_depth 20; expected one of [16, 24, 32]"},
        {0, 16, "channels must be positive"},
    };
    for (const auto& c : cases) {
        try {
            AudioBlockWriter w(dir / "sub" / "x.wav", 44100, c.channels, c.bits);
            ADD_FAILURE();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
    // A destination whose extension names no container: the temporary file is removed again.
    EXPECT_THROW(AudioBlockWriter(dir / "x.nope", 44100, 2), ValueError);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

TEST(Levels, DecibelConversions) {
    EXPECT_EQ(linear_to_db(0.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(linear_to_db(-0.5), -std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ(linear_to_db(1.0), 0.0);
    EXPECT_NEAR(linear_to_db(0.5), -6.0206, 1e-4);
    EXPECT_NEAR(db_to_linear(-6.0), 0.501187, 1e-6);
    EXPECT_DOUBLE_EQ(db_to_linear(0.0), 1.0);
}

TEST(Levels, SamplePeakAndGainMatch) {
    const AudioBuffer b(3, 2, std::vector<double>{0.1, -0.4, 0.2, 0.3, 0.0, -0.1});
    EXPECT_DOUBLE_EQ(measure_sample_peak(b), 0.4);
    const AudioBuffer g = gain_match(b, 0.8);
    EXPECT_DOUBLE_EQ(measure_sample_peak(g), 0.8);
    EXPECT_DOUBLE_EQ(g(0, 1), -0.8);
    const AudioBuffer silent(4, 1);
    EXPECT_EQ(gain_match(silent, 1.0).samples(), silent.samples());
}

// Golden values from scripts/golden/true_peak.py (float32 polyphase upsampling by 4).
TEST(MeasureTruePeak, MatchesTheReferenceResampler) {
    std::ifstream in(std::string(TEST_DATA_DIR) + "/io/true_peak.txt");
    ASSERT_TRUE(in) << "missing tests/data/io/true_peak.txt";
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        if (line.rfind("case ", 0) != 0) continue;
        std::istringstream head(line.substr(5));
        std::string name;
        std::size_t frames = 0, channels = 0;
        head >> name >> frames >> channels;
        std::getline(in, line);
        std::istringstream values(line);
        std::vector<float> samples;
        double v;
        while (values >> v) samples.push_back(static_cast<float>(v));
        ASSERT_EQ(samples.size(), frames * channels) << name;
        std::getline(in, line);
        ASSERT_EQ(line.rfind("peak ", 0), 0u) << name;
        const double expected = std::stod(line.substr(5));
        const FloatBuffer buf(frames, channels, std::move(samples));
        EXPECT_NEAR(measure_true_peak(buf, 44100), expected, 1e-5 * expected) << name;
        EXPECT_GE(measure_true_peak(buf, 44100), measure_sample_peak(buf) * 0.99) << name;
        ++cases;
    }
    EXPECT_EQ(cases, 4);
}

// Long buffers where the largest interpolated sample is not in the block with the largest
// samples: the peak must still be the largest over every interpolated sample.
TEST(MeasureTruePeak, FindsPeaksBetweenSamplesAwayFromTheLoudestSamples) {
    const double pi = std::numbers::pi;
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 0.02);
    auto make = [&](std::size_t channels, std::size_t hot_channel, std::size_t at) {
        AudioBuffer b(50000, channels);
        for (std::size_t f = 0; f < b.frames(); ++f)
            for (std::size_t c = 0; c < channels; ++c) b(f, c) = noise(rng);
        b(7000, 0) = 0.9;  // the loudest sample of all
        // fs/4 at 45 degrees: samples of 0.8, interpolated peaks near 0.8 x sqrt(2).
        for (std::size_t f = at; f < at + 64; ++f)
            b(f, hot_channel) = 0.8 * std::sqrt(2.0) * std::sin(pi * static_cast<double>(f) / 2.0 + pi / 4.0);
        return b;
    };
    auto brute = [](const AudioBuffer& b) {
        double peak = 0.0;
        for (std::size_t c = 0; c < b.channels(); ++c)
            for (double v : velmora::dsp::upsample_poly(b.channel(c), 4)) peak = std::max(peak, std::abs(v));
        return peak;
    };
    const struct {
        const char* name;
        std::size_t channels, hot_channel, at;
    } cases[] = {{"mono", 1, 0, 30000}, {"second channel", 2, 1, 1010}, {"last block", 3, 2, 49936}};
    for (const auto& c : cases) {
        const AudioBuffer b = make(c.channels, c.hot_channel, c.at);
        const double expected = brute(b);
        ASSERT_GT(expected, 1.0) << c.name;
        EXPECT_EQ(measure_true_peak(b, 44100), expected) << c.name;
        EXPECT_NEAR(measure_true_peak(b.as<float>(), 44100), expected, 1e-6) << c.name;
    }
}

TEST(Manifest, TextIsIndentedAsciiWithBareNonFiniteTokens) {
    Json m = Json::object();
    m["name"] = "Caf\u00e9 \U0001F3B5";
    m["lufs"] = -14.0;
    m["peak"] = std::numeric_limits<double>::infinity();
    m["floor"] = -std::numeric_limits<double>::infinity();
    m["gain"] = std::nan("");
    m["frames"] = 44100;
    m["tags"] = Json::array({1, "a\"b\n"});
    m["empty"] = Json::object();
    m["none"] = Json::array();
    m["ok"] = true;
    m["x"] = nullptr;
    const std::string expected =
        "{\n"
        "  \"name\": \"Caf\\u00e9 \\ud83c\\udfb5\",\n"
        "  \"lufs\": -14.0,\n"
        "  \"peak\": Infinity,\n"
        "  \"floor\": -Infinity,\n"
        "  \"gain\": NaN,\n"
        "  \"frames\": 44100,\n"
        "  \"tags\": [\n"
        "    1,\n"
        "    \"a\\\"b\\n\"\n"
        "  ],\n"
        "  \"empty\": {},\n"
        "  \"none\": [],\n"
        "  \"ok\": true,\n"
        "  \"x\": null\n"
        "}";
    EXPECT_EQ(manifest_text(m), expected);
    // The one-line form differs only in its separators.
    EXPECT_EQ(spaced_json_text(m),
              "{\"name\": \"Caf\\u00e9 \\ud83c\\udfb5\", \"lufs\": -14.0, \"peak\": Infinity, \"floor\": -Infinity, "
              "\"gain\": NaN, \"frames\": 44100, \"tags\": [1, \"a\\\"b\\n\"], \"empty\": {}, \"none\": [], "
              "\"ok\": true, \"x\": null}");

    TempDir dir;
    const auto path = dir / "a" / "b" / "manifest.json";
    save_manifest(m, path);
    EXPECT_EQ(testing::read_bytes(path), expected);
    const Json back = load_manifest(path);
    EXPECT_EQ(back["name"], m["name"]);
    EXPECT_TRUE(std::isinf(back["peak"].get<double>()) && back["peak"].get<double>() > 0);
    EXPECT_TRUE(std::isinf(back["floor"].get<double>()) && back["floor"].get<double>() < 0);
    EXPECT_TRUE(std::isnan(back["gain"].get<double>()));
    EXPECT_EQ(back["tags"], m["tags"]);
    EXPECT_EQ(back["frames"], 44100);
    EXPECT_EQ(manifest_text(back), expected);  // keys keep their order
}

TEST(Manifest, MalformedOrMissingFilesFail) {
    TempDir dir;
    for (const char* text : {"{\"a\": }", "{\"a\": 1", "[1, 2,]", "nan", "{\"a\": 1} x", ""}) {
        testing::write_bytes(dir / "bad.json", text);
        EXPECT_THROW(load_manifest(dir / "bad.json"), ValueError) << text;
    }
    EXPECT_THROW(load_manifest(dir / "missing.json"), OSError);
}

}  // namespace
}  // namespace velmora
