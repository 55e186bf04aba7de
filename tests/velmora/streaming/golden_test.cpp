// The streaming oversampler, transient shaper and de-esser against outputs computed with
// scipy by scripts/golden/streaming_filters.py, fed in uneven blocks.

#include "velmora/core/json.hpp"
#include "velmora/streaming/oversampler.hpp"
#include "velmora/streaming/processors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

namespace velmora {
namespace {

constexpr int kRate = 44100;

// The data file is read and parsed afresh on each call, so a test that changes its copy cannot
// affect another test.
Json golden() {
    std::ifstream in(std::string(TEST_DATA_DIR) + "/streaming/streaming_filters.json");
    return Json::parse(in);
}

// The signal of the script's docstring.
AudioBuffer source(std::size_t frames) {
    AudioBuffer x(frames, 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double n = static_cast<double>(i);
        // The envelope jumps back to 1 every 300 samples and falls by a factor of e every 40. At i
        // = 299 it is down to exp(-7.475), about 0.0006, so each restart is a sharp onset.
        const double env = std::exp(-static_cast<double>(i % 300) / 40.0);
        const double low = std::sin(2.0 * std::numbers::pi * 60.0 * n / kRate);
        x(i, 0) = 0.6 * env * low + 0.2 * std::sin(2.0 * std::numbers::pi * 7000.0 * n / kRate);
        x(i, 1) = 0.5 * env * low + 0.2 * std::sin(2.0 * std::numbers::pi * 8000.0 * n / kRate + 0.3);
    }
    return x;
}

// `process` over blocks of 1, 2, 3, ... frames (cycling up to 37), outputs joined.
template <typename F>
AudioBuffer uneven(const AudioBuffer& x, F&& process) {
    std::vector<double> out;
    std::size_t size = 1;
    // The step `at += size` runs before `size` is updated, so it advances by the block just fed.
    // After 37 the size becomes 37 % 37 + 1 = 1, and one cycle covers 703 frames.
    for (std::size_t at = 0; at < x.frames(); at += size, size = size % 37 + 1) {
        const std::size_t n = std::min(size, x.frames() - at);
        const std::size_t ch = x.channels();
        const AudioBuffer y =
            process(AudioBuffer(n, ch, std::vector<double>(x.data() + at * ch, x.data() + (at + n) * ch)));
        out.insert(out.end(), y.samples().begin(), y.samples().end());
    }
    const std::size_t ch = x.channels();
    // The frame count comes from the joined output, not from `x`, because the oversampler returns
    // four frames for each one fed. The channel count has to stay the same.
    const std::size_t frames = out.size() / ch;
    return AudioBuffer(frames, ch, std::move(out));
}

// `want` is a flat array in the same interleaved order as the samples. A length mismatch returns
// from this helper only, and the calling test goes on.
void expect_close(const std::vector<double>& got, const Json& want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i].get<double>()));
    EXPECT_LE(worst, tolerance);
}

TEST(StreamingGolden, OversamplerMatchesZeroStuffedFirFiltering) {
    const Json g = golden();
    const AudioBuffer x = source(g["frames"].get<std::size_t>());
    AudioBuffer left(x.frames(), 1);
    left.set_channel(0, x.channel(0));
    StatefulOversampler os(1, 4, 23);
    // Upsampling in uneven blocks; the round trip down in blocks whose lengths are multiples of 4.
    const AudioBuffer up = uneven(left, [&](const AudioBuffer& b) { return os.upsample(b); });
    expect_close(up.samples(), g["oversampled_left"], 1e-13);
    std::vector<double> down;
    // Twelve high-rate frames make three base-rate ones. `up` holds 4 frames per source frame, so
    // a shorter last block is still a multiple of 4, which `downsample` requires.
    for (std::size_t at = 0; at < up.frames(); at += 12) {
        const std::size_t n = std::min<std::size_t>(12, up.frames() - at);
        const AudioBuffer d = os.downsample(AudioBuffer(n, 1, std::vector<double>(up.data() + at, up.data() + at + n)));
        down.insert(down.end(), d.samples().begin(), d.samples().end());
    }
    expect_close(down, g["round_trip_left"], 1e-13);
}

TEST(StreamingGolden, TransientShaperAndDeEsserMatchTheReference) {
    const Json g = golden();
    const AudioBuffer x = source(g["frames"].get<std::size_t>());
    // These settings belong to the stored outputs: changing one here means computing the reference
    // data again.
    StatefulTransientShaper shaper(2, kRate, 150.0, 4.0, 3.0, 80.0);
    expect_close(uneven(x, [&](const AudioBuffer& b) { return shaper.process(b); }).samples(), g["transient"], 1e-12);
    StatefulDeEsser deesser(2, kRate, 7000.0, 3.0, -30.0, 3.0, 2.0, 80.0);
    expect_close(uneven(x, [&](const AudioBuffer& b) { return deesser.process(b); }).samples(), g["deesser"], 1e-12);
}

}  // namespace
}  // namespace velmora
