/*
 * Writes small and long audio files into a temporary folder and checks what the library's readers
 * return: header facts, whole reads, windows, block sequences and widened reads. Expected samples
 * come either from a signal with a known value at each frame or from a plain libsndfile loop over
 * the same file, so lossy and clipped formats can be compared exactly. Block sequences report bad
 * arguments and unreadable files on the first next, while whole reads throw from the call itself.
 * A start past the end is an error for a block sequence but gives an empty buffer from a whole
 * read.
 */
#include "velmora/dsp/levels.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/io/audio_fixtures.hpp"
#include "velmora/io/decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// None of these files is created, so the check has to pass on the name alone.
TEST(CheckSupported, AcceptsKnownExtensionsInAnyCase) {
    for (const char* name : {"mix.wav", "mix.WAV", "a.flac", "a.aif", "a.AIFF", "a.ogg", "a.oga", "a.Mp3"})
        EXPECT_NO_THROW(check_supported(name)) << name;
}

TEST(CheckSupported, RefusesOthersWithTheExtensionAsWritten) {
    // A name without a dot reports an empty extension, and the dot in the folder name "dir.wav"
    // must not count. The case of the extension is kept in the message although matching ignores
    // it.
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"mix.aifc", "unsupported audio format '.aifc' \u2014 supported: WAV, FLAC, AIFF, OGG, MP3"},
        {"mix", "unsupported audio format '' \u2014 supported: WAV, FLAC, AIFF, OGG, MP3"},
        {"dir.wav/mix.M4A", "unsupported audio format '.M4A' \u2014 supported: WAV, FLAC, AIFF, OGG, MP3"},
    };
    for (const auto& c : cases) {
        try {
            check_supported(c.name);
            ADD_FAILURE() << c.name;
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.code(), ErrorCode::UnsupportedFormat);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The format is the libsndfile code used to write the file; container and subtype are the names
// the reader is expected to report for it.
struct FixtureCase {
    const char* name;
    int format;
    std::size_t channels;
    const char* container;
    const char* subtype;
};

const FixtureCase kFixtures[] = {
    {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, "WAV", "PCM_16"},
    {"b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, "WAV", "PCM_24"},
    {"c.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2, "WAV", "PCM_32"},
    {"d.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, "WAV", "FLOAT"},
    {"e.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, "AIFF", "PCM_16"},
    {"f.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, "FLAC", "PCM_24"},
    {"g.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, "OGG", "VORBIS"},
    {"h.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, "MP3", "MPEG_LAYER_III"},
};

TEST(ReadAudioInfo, ReportsTheHeaderOfEachFormat) {
    TempDir dir;
    // 22050 frames at 44100 Hz last exactly 0.5 s, the duration expected below.
    const std::size_t frames = 22050;
    for (const auto& c : kFixtures) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        testing::write_fixture(path, c.format, testing::sine(frames, c.channels), 44100);
        const AudioInfo info = read_audio_info(path);
        EXPECT_EQ(info.sample_rate, 44100);
        EXPECT_EQ(info.channels, static_cast<int>(c.channels));
        EXPECT_EQ(info.format, c.container);
        EXPECT_EQ(info.subtype, c.subtype);
        if (std::string(c.container) != "MP3") {  // lossy codecs may add delay and padding
            EXPECT_EQ(info.frames, static_cast<std::int64_t>(frames));
            EXPECT_DOUBLE_EQ(info.duration_seconds, 0.5);
        }
        // Every format decodes, lossy ones to about the same length.
        const auto [decoded, rate] = read_audio(path);
        EXPECT_EQ(rate, 44100);
        EXPECT_EQ(decoded.channels(), c.channels);
        // The tolerance of 2500 frames is about 57 ms, room for the delay and padding of a lossy
        // codec. The peak check then rules out silence: the sine was written at amplitude 0.5.
        EXPECT_NEAR(static_cast<double>(decoded.frames()), static_cast<double>(frames), 2500.0);
        EXPECT_GT(measure_sample_peak(decoded), 0.3);
        EXPECT_EQ(info.get("channels"), Json(info.channels));
        EXPECT_EQ(info.get("subtype"), Json(info.subtype));
        // A key the info does not hold gives back the caller's fallback, here 7.
        EXPECT_EQ(info.get("bitrate", 7), Json(7));
    }
}

TEST(ReadAudioInfo, LibraryFailureIsUnreadableNamingTheFile) {
    TempDir dir;
    // The name carries a supported extension, so only the content can be the cause of the failure.
    const auto path = dir / "notes.wav";
    testing::write_bytes(path, "this is not audio at all, just text");
    try {
        read_audio_info(path);
        FAIL();
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.code(), ErrorCode::Unreadable);
        // Only the start of the message is compared, up to the path; what follows it is left open.
        EXPECT_THAT(e.what(), StartsWith("could not read audio: Error opening '" + path.string() + "': "));
    }
}

// A 50-frame mono ramp: sample i is i / 64, exact in every PCM depth used here.
std::filesystem::path ramp_file(const TempDir& dir, std::size_t frames = 50) {
    // Dividing by 64 is exact in binary, so neighbours differ by exactly 1/64 and a lost, repeated
    // or shifted frame shows in the values. The file is float, which lets longer ramps pass 1.0
    // unclipped: frame 999 holds 15.609375.
    FloatBuffer b(frames, 1);
    for (std::size_t i = 0; i < frames; ++i) b(i, 0) = static_cast<float>(i) / 64.0f;
    const auto path = dir / "ramp.wav";
    testing::write_fixture(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, b);
    return path;
}

// Drains the sequence into one vector, reusing a single block buffer, and records the frame count
// of each block when `sizes` is given. An exception from next passes through to the caller.
std::vector<float> collect(AudioBlockSequence<float> seq, std::vector<std::size_t>* sizes = nullptr) {
    std::vector<float> out;
    FloatBuffer block;
    while (seq.next(block)) {
        if (sizes) sizes->push_back(block.frames());
        out.insert(out.end(), block.samples().begin(), block.samples().end());
    }
    return out;
}

TEST(IterAudioBlocks, WindowsAreCutToTheFile) {
    TempDir dir;
    const auto path = ramp_file(dir);
    // A frame count of -1 means up to the end of the file. For {8, 5, 20} the window is frames 5
    // to 24, delivered as 8 + 8 + 4, and its first value is 5/64.
    const struct {
        std::int64_t block, start, frames;
        std::vector<std::size_t> sizes;
        float first;
    } cases[] = {
        {16, 0, -1, {16, 16, 16, 2}, 0.0f},
        {100, 10, 100, {40}, 10.0f / 64},  // window past the end: 40 frames
        {8, 5, 20, {8, 8, 4}, 5.0f / 64},
        {64, 49, -1, {1}, 49.0f / 64},
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> sizes;
        const auto samples = collect(iter_audio_blocks(path, c.block, c.start, c.frames), &sizes);
        EXPECT_EQ(sizes, c.sizes) << c.block << " " << c.start << " " << c.frames;
        ASSERT_FALSE(samples.empty());
        EXPECT_FLOAT_EQ(samples.front(), c.first);
        // A constant step across the joined samples shows that no frame is dropped or repeated
        // where two blocks meet.
        for (std::size_t i = 1; i < samples.size(); ++i) EXPECT_FLOAT_EQ(samples[i] - samples[i - 1], 1.0f / 64);
    }
}

TEST(IterAudioBlocks, ZeroFramesYieldsNothingWithoutOpening) {
    FloatBuffer block;
    // The path does not exist, so an attempt to open it would throw. The second next checks that
    // an ended sequence stays ended.
    auto seq = iter_audio_blocks("/nonexistent/folder/missing.wav", 1024, 0, 0);
    EXPECT_FALSE(seq.next(block));
    EXPECT_FALSE(seq.next(block));
}

TEST(IterAudioBlocks, ChecksRunOnTheFirstBlockOnly) {
    // Building the sequence never fails; the first `next` does.
    auto bad_ext = iter_audio_blocks("/nonexistent/x.txt", 0, -1, -5);
    FloatBuffer block;
    // The extension, block size, start and count are all invalid here. Getting a DecodeError, not
    // the ValueError of the cases below, shows that the extension is checked first.
    EXPECT_THROW(bad_ext.next(block), DecodeError);

    const struct {
        std::int64_t block, start, frames;
        const char* message;
    } cases[] = {
        {0, 0, -1, "block_frames must be positive"},
        {16, -1, -1, "start_frame must be non-negative"},
        {16, 0, -2, "frames must be -1 or non-negative"},
    };
    for (const auto& c : cases) {
        // This file does not exist either, so a ValueError also shows that the arguments are
        // checked before the file is opened.
        auto seq = iter_audio_blocks("/nonexistent/x.wav", c.block, c.start, c.frames);
        try {
            seq.next(block);
            ADD_FAILURE() << c.message;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(IterAudioBlocks, MissingFileAndStartPastTheEndAreUnreadable) {
    TempDir dir;
    const auto path = ramp_file(dir);
    FloatBuffer block;
    // Here -1 is only a marker that selects the missing file; it is not passed on as a start. The
    // other value, 500, lies past the 50 frames of the ramp.
    for (std::int64_t start : {std::int64_t{-1}, std::int64_t{500}}) {
        auto seq = start < 0 ? iter_audio_blocks(dir / "missing.wav", 16) : iter_audio_blocks(path, 16, start, -1);
        try {
            seq.next(block);
            ADD_FAILURE();
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.code(), ErrorCode::Unreadable);
            EXPECT_THAT(e.what(), StartsWith("could not read audio: "));
        }
    }
}

TEST(ReadAudioBlocks, CoversTheWholeFileInDoublesToo) {
    TempDir dir;
    const auto path = ramp_file(dir, 1000);
    auto seq = read_audio_blocks<double>(path, 300);
    Frames<double> block;
    std::size_t total = 0;
    // Starts at a value the ramp cannot hold, so a sequence that yields nothing fails the last
    // check. The 1000 frames arrive as 300, 300, 300 and 100.
    double last = -1;
    while (seq.next(block)) {
        total += block.frames();
        last = block(block.frames() - 1, 0);
    }
    EXPECT_EQ(total, 1000u);
    EXPECT_DOUBLE_EQ(last, 999.0 / 64);
}

TEST(ReadAudio, WindowNeverFailsForItsPosition) {
    TempDir dir;
    const auto path = ramp_file(dir);
    const struct {
        std::int64_t start, frames;
        std::size_t expected;
    } cases[] = {{0, -1, 50}, {10, 100, 40}, {50, -1, 0}, {400, 10, 0}, {3, 0, 0}, {3, 4, 4}};
    for (const auto& c : cases) {
        const auto [buf, rate] = read_audio(path, c.start, c.frames);
        EXPECT_EQ(rate, 44100);
        EXPECT_EQ(buf.channels(), 1u);
        ASSERT_EQ(buf.frames(), c.expected) << c.start << " " << c.frames;
        // An empty buffer has no first sample to look at.
        if (c.expected) {
            EXPECT_FLOAT_EQ(buf(0, 0), static_cast<float>(c.start) / 64);
        }
    }
}

TEST(ReadAudio, HasNoExtensionCheck) {
    TempDir dir;
    // The name has no extension, so the format has to be recognised from the content. This differs
    // from the block sequences, which refuse an unsupported extension.
    const auto path = dir / "artifact";
    testing::write_fixture(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, testing::sine(100, 2));
    const auto [buf, rate] = read_audio(path);
    EXPECT_EQ(buf.frames(), 100u);
    EXPECT_EQ(buf.channels(), 2u);
    EXPECT_THROW(read_audio(dir / "missing"), DecodeError);
}

// Every sample libsndfile decodes from `path`, read in plain steps of 1000 frames.
std::vector<float> decoded_by_library(const std::filesystem::path& path) {
    // The loop runs until the library returns no more frames and does not use the header's length,
    // which some tests make wrong. A failed open gives an empty vector, so callers assert that the
    // reference is not empty before comparing.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return {};
    std::vector<float> out;
    std::vector<float> step(1000 * static_cast<std::size_t>(info.channels));
    // The library counts frames, so the number of floats to append is got times the channels.
    for (sf_count_t got; (got = sf_readf_float(f, step.data(), 1000)) > 0;)
        out.insert(out.end(), step.begin(), step.begin() + got * info.channels);
    sf_close(f);
    return out;
}

TEST(ReadPaths, WholeAndBlockReadsHoldEveryDecodedSampleWhateverTheHeaderSays) {
    TempDir dir;
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const auto fixture = [](int format, std::size_t frames, std::size_t channels) {
        // Captures by value because the returned function runs after the parameters of this call
        // are gone.
        return [=](const std::filesystem::path& p) {
            testing::write_fixture(p, format, testing::sine(frames, channels, 44100, 441.0, 0.4));
        };
    };
    const std::vector<Case> cases = {
        {"long.wav", fixture(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 150000, 2)},
        {"wide.wav", fixture(SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3000, 64)},
        {"mono.aiff", fixture(SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 70000, 1)},
        // The header's length is an estimate.
        {"tone.mp3", fixture(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 100000, 2)},
        // The header claims more samples than the file holds.
        {"cut.wav",
         [&](const std::filesystem::path& p) {
             fixture(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 20000, 2)(p);
             // A frame takes 4 bytes here, so 30001 bytes are 7500 whole frames and one byte more:
             // the data ends inside a frame, and the partial frame has to be handled as the
             // library does.
             std::filesystem::resize_file(p, std::filesystem::file_size(p) - 30001);
         }},
        // The header leaves the length open ("unknown"): STREAMINFO's sample count is 0.
        {"open.flac",
         [&](const std::filesystem::path& p) {
             fixture(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 90000, 2)(p);
             std::string bytes = testing::read_bytes(p);
             // STREAMINFO's 36-bit sample count starts in the low half of byte 21 and fills bytes
             // 22 to 25. The mask keeps the high half, which belongs to the bits per sample;
             // clearing it would change the format.
             bytes[21] = static_cast<char>(bytes[21] & 0xF0);
             for (int i = 22; i < 26; ++i) bytes[i] = 0;
             testing::write_bytes(p, bytes);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        c.make(path);
        const std::vector<float> reference = decoded_by_library(path);
        ASSERT_FALSE(reference.empty());
        const auto [whole, rate] = read_audio(path);
        EXPECT_EQ(whole.samples(), reference);
        // The sizes split files differently: 150000 frames in blocks of 65536 give two whole
        // blocks and one of 18928, while the 3000-frame file fits in a single short block.
        for (std::int64_t block_frames : {1000, 4096, 65536}) {
            std::vector<float> joined;
            auto blocks = iter_audio_blocks<float>(path, block_frames);
            std::vector<std::size_t> sizes;
            for (FloatBuffer block; blocks.next(block);) {
                sizes.push_back(block.frames());
                joined.insert(joined.end(), block.samples().begin(), block.samples().end());
            }
            EXPECT_EQ(joined, reference) << block_frames;
            // Every block but the last is whole.
            for (std::size_t i = 0; i + 1 < sizes.size(); ++i)
                EXPECT_EQ(sizes[i], static_cast<std::size_t>(block_frames)) << block_frames << " block " << i;
        }
    }
}

// Long plain PCM and float files are read in stretches, each by a reader of its own after a
// seek; what comes out must be bit for bit what one read from the start gives, for every
// encoding, width and container that takes that route, for windows and for whole files. The
// signal reaches full scale and beyond (clipped by the writer), and holds signed zeros.
TEST(ReadAudio, LongPlainFilesReadInStretchesBitForBitAsInOneRead) {
    TempDir dir;
    constexpr std::size_t kFrames = 600011;  // prime: no stretch ends on a round number
    const struct {
        const char* name;
        int format;
    } encodings[] = {
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},   {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32},   {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16}, {"pcm24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
        {"pcm32.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_32}, {"float.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
    };
    // Compares bytes because == treats -0.0 and 0.0 as equal and would miss a lost sign. The size
    // is tested first so that memcmp stays inside the vector.
    const auto same_bits = [](const std::vector<float>& a, const float* b, std::size_t n) {
        return a.size() == n && std::memcmp(a.data(), b, n * sizeof(float)) == 0;
    };
    // The widened read: every sample exactly the float one read gives.
    const auto same_widened = [](const std::vector<double>& a, const float* b, std::size_t n) {
        const std::vector<double> wide(b, b + n);
        return a.size() == n && std::memcmp(a.data(), wide.data(), n * sizeof(double)) == 0;
    };
    for (std::size_t channels : {1u, 2u}) {
        FloatBuffer signal(kFrames, channels);
        std::uint32_t state = 12345;
        for (float& s : signal.samples()) {
            // The unsigned state wraps on overflow and starts from a fixed seed, so each run gets
            // the same signal. Its upper 24 bits scale to values from -1.2 to just under 3.6, so
            // the integer formats clip many samples while the float formats keep them.
            state = state * 1664525u + 1013904223u;
            s = static_cast<float>(static_cast<double>(state >> 8) / 8388608.0 * 2.4 - 1.2);
        }
        signal(7, 0) = -0.0f;
        // Marks the very last sample with exact full scale, the value at the edge of clipping.
        signal(kFrames - 1, channels - 1) = 1.0f;
        for (const auto& e : encodings) {
            SCOPED_TRACE(std::string(e.name) + ", " + std::to_string(channels) + " channel(s)");
            const auto path = dir / e.name;
            testing::write_fixture(path, e.format, signal);
            const std::vector<float> reference = decoded_by_library(path);
            // The comparisons below index into the reference by frame and channel, so its length
            // has to be right before they run.
            ASSERT_EQ(reference.size(), kFrames * channels);
            const auto [whole, rate] = read_audio(path);
            EXPECT_EQ(rate, 44100);
            EXPECT_TRUE(same_bits(whole.samples(), reference.data(), reference.size()));
            const auto widened = read_audio_widened(path);
            EXPECT_EQ(widened.second, 44100);
            EXPECT_EQ(widened.first.channels(), channels);
            EXPECT_TRUE(same_widened(widened.first.samples(), reference.data(), reference.size()));
            // Windows: inside the file, running past its end, and from a start to the end.
            const struct { std::int64_t start, frames; } windows[] = {{12345, 555557}, {70001, 600000}, {3, -1}};
            for (const auto& w : windows) {
                const auto [part, part_rate] = read_audio(path, w.start, w.frames);
                // Starts must not exceed the frame count, or this unsigned subtraction wraps. For
                // start 70001 it leaves 530010 frames, fewer than the 600000 asked for, so the
                // expected window is cut to that.
                const std::size_t available = kFrames - static_cast<std::size_t>(w.start);
                const std::size_t expected =
                    w.frames < 0 ? available : std::min(available, static_cast<std::size_t>(w.frames));
                // The start counts frames but the reference is interleaved samples, hence the
                // factor of channels.
                EXPECT_TRUE(same_bits(part.samples(), reference.data() + static_cast<std::size_t>(w.start) * channels,
                                      expected * channels))
                    << w.start << " " << w.frames;
                EXPECT_TRUE(same_widened(read_audio_widened(path, w.start, w.frames).first.samples(),
                                         reference.data() + static_cast<std::size_t>(w.start) * channels,
                                         expected * channels))
                    << w.start << " " << w.frames;
            }
            // Removes each file once it is checked, so the long files do not pile up; the names
            // are used again for the next channel count.
            std::filesystem::remove(path);
        }
    }
}

// What the stretched read leaves to the read in one go gives that read's answer: a long file
// cut short inside its data (the header claims more), and a non-finite sample far into a long
// float file.
TEST(ReadAudio, LongFilesTheStretchesCannotTakeReadAsInOneRead) {
    TempDir dir;
    const FloatBuffer tone = testing::sine(700001, 2);
    const auto cut = dir / "cut.wav";
    testing::write_fixture(cut, SF_FORMAT_WAV | SF_FORMAT_PCM_24, tone);
    // With 6 bytes to a frame, 1000001 bytes are 166666 frames and 5 bytes, so this cut too ends
    // inside a frame.
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 1000001);
    const std::vector<float> reference = decoded_by_library(cut);
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(read_audio(cut).first.samples(), reference);
    EXPECT_EQ(read_audio_widened(cut).first.samples(), std::vector<double>(reference.begin(), reference.end()));

    FloatBuffer broken = tone;
    // Set in the second channel, 650000 frames in, so a check of only the first channel or the
    // beginning of the file would miss it. The file is written as float because integer PCM cannot
    // store a NaN.
    broken(650000, 1) = std::numeric_limits<float>::quiet_NaN();
    const auto nan = dir / "nan.wav";
    testing::write_fixture(nan, SF_FORMAT_WAV | SF_FORMAT_FLOAT, broken);
    for (bool widened : {false, true}) {
        try {
            if (widened)
                read_audio_widened(nan);
            else
                read_audio(nan);
            ADD_FAILURE() << "a NaN was read";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.code(), ErrorCode::Unreadable);
            // The whole message is compared, so both readers must report exactly this text, with
            // no path added.
            EXPECT_EQ(std::string(e.what()), NON_FINITE_SAMPLES);
        }
    }
    // A window that ends before the NaN reads.
    EXPECT_EQ(read_audio(nan, 0, 600000).first.frames(), 600000u);
    // The window ends 50000 frames before the NaN, so the test for non-finite samples must look
    // only at the frames asked for.
    EXPECT_EQ(read_audio_widened(nan, 0, 600000).first.frames(), 600000u);
    // Files too short for stretches, and a start past the end, as read_audio reads them.
    const auto small = dir / "small.flac";
    testing::write_fixture(small, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, testing::sine(5000, 2));
    // The plain read of the same window is the reference: each of its floats, converted to double,
    // must equal the widened sample.
    const FloatBuffer small_read = read_audio(small, 100, 3000).first;
    EXPECT_EQ(read_audio_widened(small, 100, 3000).first.samples(),
              std::vector<double>(small_read.samples().begin(), small_read.samples().end()));
    // Frame 9000 is past the 5000 in the file and gives an empty buffer, whereas a missing file
    // still throws.
    EXPECT_TRUE(read_audio_widened(small, 9000).first.empty());
    EXPECT_THROW(read_audio_widened(dir / "missing.wav"), DecodeError);
}

}  // namespace
}  // namespace velmora
