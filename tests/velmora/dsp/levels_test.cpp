// The true-peak search skips blocks that cannot hold the peak and shares the rest out over
// the workers; its answer must be bit for bit the largest of every interpolated sample.

#include "velmora/dsp/levels.hpp"

#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Every interpolated sample of every channel, the largest |value|: the search without skipping.
template <typename T>
double every_sample_peak(const Frames<T>& buffer, std::size_t oversampling) {
    const std::vector<double> fir =
        dsp::firwin_lowpass(20 * oversampling + 1, 1.0 / static_cast<double>(oversampling), 5.0);
    const dsp::PolyphaseResampler<T> r(buffer.frames(), oversampling, 1, &fir);
    T peak = 0;
    for (ChannelCount c = 0; c < buffer.channels(); ++c) {
        const std::vector<T> x = buffer.channel(c);
        std::vector<T> y(r.output_length());
        r.compute(x.data(), 0, y.size(), y.data());
        for (T v : y) peak = std::max(peak, std::abs(v));
    }
    return static_cast<double>(peak);
}

struct Signal {
    std::string name;
    std::size_t frames;
    std::size_t channels;
    std::function<double(std::size_t frame, std::size_t channel)> value;
};

std::vector<Signal> signals() {
    const auto noise = [](std::size_t f, std::size_t c) {
        std::uint64_t z = (f * 8 + c + 1) * 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ULL;
        return static_cast<double>(z >> 11) * 0x1.0p-53 * 1.6 - 0.8;
    };
    return {
        {"noise, stereo, a prime length", 100003, 2, noise},
        {"noise, five channels", 20000, 5, noise},
        {"fewer frames than one block", 7, 1, [](std::size_t f, std::size_t) { return f == 3 ? 0.5 : -0.25; }},
        // The loudest sample (0.9, alone: its true peak is itself) sits early; the true peak
        // is a quarter-rate pattern of 0.8 later on (its interpolated peak 0.8 x sqrt 2), in
        // a block whose sample peak is lower, so that block must not be skipped.
        {"the loudest sample is not the true peak", 50000, 2,
         [](std::size_t f, std::size_t c) {
             if (f == 2000 && c == 0) return 0.9;
             if (c == 1 && f >= 40000 && f < 40040) return (f / 2) % 2 == 0 ? 0.8 : -0.8;
             return 0.0;
         }},
        // A burst ending on a block's last frame: the ringing after it lies in the next block,
        // and one starting on a block's first frame rings into the block before.
        {"bursts at block edges", 8192, 2,
         [](std::size_t f, std::size_t c) {
             const bool before = c == 0 && f >= 2040 && f < 2048;
             const bool after = c == 1 && f >= 5120 && f < 5128;
             return before || after ? ((f / 2) % 2 == 0 ? 0.7 : -0.7) : 0.001;
         }},
        {"a sine at 0.45 of the rate", 30011, 1,
         [](std::size_t f, std::size_t) {
             return 0.6 * std::sin(2.0 * std::numbers::pi * 0.45 * static_cast<double>(f) + 0.3);
         }},
        {"silence", 5000, 2, [](std::size_t, std::size_t) { return 0.0; }},
    };
}

template <typename T>
Frames<T> make(const Signal& s) {
    Frames<T> b(s.frames, s.channels);
    for (std::size_t f = 0; f < s.frames; ++f)
        for (std::size_t c = 0; c < s.channels; ++c) b(f, c) = static_cast<T>(s.value(f, c));
    return b;
}

TEST(MeasureTruePeak, IsTheLargestOfEveryInterpolatedSampleBitForBit) {
    for (const Signal& s : signals()) {
        SCOPED_TRACE(s.name);
        for (std::size_t oversampling : {4u, 2u}) {
            SCOPED_TRACE(oversampling);
            const auto f = make<float>(s);
            const auto d = make<double>(s);
            EXPECT_EQ(measure_true_peak(f, 44100, oversampling), every_sample_peak(f, oversampling));
            EXPECT_EQ(measure_true_peak(d, 44100, oversampling), every_sample_peak(d, oversampling));
            // The float buffer widened reads as the float buffer, not as the doubles would.
            EXPECT_EQ(measure_true_peak_of_floats(f.as<double>(), 44100, oversampling),
                      every_sample_peak(f, oversampling));
        }
    }
}

}  // namespace
}  // namespace velmora
