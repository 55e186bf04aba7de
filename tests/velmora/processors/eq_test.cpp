// Equalisers and DC removal: responses measured from impulse responses.

#include "velmora/processors/eq.hpp"

#include "signals.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/processors/dc.hpp"

#include <gtest/gtest.h>

namespace velmora::processors {
namespace {

using testing::impulse;
using testing::response_db;

// Measures the equalisers and high-pass through their impulse responses, reading the gain in dB at
// one chosen frequency. Noise buffers serve where two calls must agree sample for sample, as with
// frequencies beyond the usable range, or where a call must be refused. DC removal is checked in
// the time domain, by channel means and by the decay of a constant.
TEST(Equalisers, BellAndShelfResponses) {
    struct Case {
        const char* name;
        int rate;
        // A plain function pointer, so the lambdas cannot capture: each row writes its filter
        // settings inside the lambda, and freq below only says where the result is read.
        AudioBuffer (*run)(const AudioBuffer&, int);
        double freq;  // where the gain is read
        double expect_db;
        double tol_db;
    };
    const Case cases[] = {
        {"bell +6 at 1 kHz", 44100, [](const AudioBuffer& a, int r) { return parametric_cut(a, r, 1000.0, 6.0, 1.0); },
         1000.0, 6.0, 0.01},
        {"bell -4 at 250 Hz", 48000, [](const AudioBuffer& a, int r) { return parametric_cut(a, r, 250.0, -4.0, 2.0); },
         250.0, -4.0, 0.01},
        {"bell far from centre", 44100,
         [](const AudioBuffer& a, int r) { return parametric_cut(a, r, 1000.0, 6.0, 4.0); }, 50.0, 0.0, 0.05},
        {"high shelf +6 top", 44100, [](const AudioBuffer& a, int r) { return high_shelf(a, r, 3000.0, 6.0); }, 20000.0,
         6.0, 0.05},
        {"high shelf +6 bottom", 44100, [](const AudioBuffer& a, int r) { return high_shelf(a, r, 3000.0, 6.0); }, 20.0,
         0.0, 0.01},
        {"high shelf mid-point", 44100, [](const AudioBuffer& a, int r) { return high_shelf(a, r, 3000.0, 6.0); },
         3000.0, 3.0, 0.01},
        {"low shelf -3 bottom", 44100, [](const AudioBuffer& a, int r) { return low_shelf(a, r, 100.0, -3.0); }, 5.0,
         -3.0, 0.01},
        {"low shelf -3 top", 44100, [](const AudioBuffer& a, int r) { return low_shelf(a, r, 100.0, -3.0); }, 10000.0,
         0.0, 0.01},
        // Above 0.49 * rate the bell runs at 21609 Hz and still reaches its gain there.
        {"bell asked above Nyquist", 44100,
         [](const AudioBuffer& a, int r) { return parametric_cut(a, r, 30000.0, 6.0, 1.0); }, 21609.0, 6.0, 0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 65536 samples are about 1.5 s at 44100 Hz, long enough for even the 100 Hz shelf to die
        // away before the response is cut off.
        const auto h = c.run(impulse(1 << 16), c.rate);
        EXPECT_NEAR(response_db(h, c.rate, c.freq), c.expect_db, c.tol_db);
    }
}

// Exact equality, not a tolerance: a frequency out of range must be limited before the filter is
// designed, so that both calls use the same coefficients.
TEST(Equalisers, FrequenciesAboveTheLimitRunAtTheLimit) {
    const auto x = testing::noise(2000, 2);
    // 0.49 * 44100 = 21609; at 22050 Hz a 14 kHz shelf runs at 10804.5 Hz.
    EXPECT_EQ(parametric_cut(x, 44100, 30000.0, 3.0, 1.0).samples(),
              parametric_cut(x, 44100, 21609.0, 3.0, 1.0).samples());
    EXPECT_EQ(high_shelf(x, 22050, 14000.0, 2.0).samples(), high_shelf(x, 22050, 10804.5, 2.0).samples());
    // The lower end is limited too: 0.1 Hz runs as 1 Hz.
    EXPECT_EQ(low_shelf(x, 44100, 0.1, 2.0).samples(), low_shelf(x, 44100, 1.0, 2.0).samples());
    EXPECT_EQ(highpass_filter(x, 44100, 25000.0).samples(), highpass_filter(x, 44100, 21609.0).samples());
}

TEST(Equalisers, HighShelfRefusesNonPositiveSlope) {
    const auto x = testing::noise(100, 1);
    for (double q : {0.0, -1.0}) {
        try {
            high_shelf(x, 44100, 8000.0, 1.0, q);
            // Reached only if nothing was thrown. The try block is there to check the message
            // text, and an exception of another type escapes and fails the test.
            ADD_FAILURE() << "no refusal for q " << q;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "q must be positive");
        }
    }
}

TEST(HighPass, ZeroPhaseSquaredResponseAndShortSignals) {
    // An impulse in the middle: symmetric response, -6.02 dB (two -3 dB passes) at the cutoff.
    const FrameCount n = 1 << 15, mid = n / 2;
    // The backward pass spreads the response ahead of the impulse as well, so the impulse needs
    // room on both sides.
    const auto h = highpass_filter(impulse(n, mid), 44100, 100.0);
    for (FrameCount k = 1; k < 2000; ++k) ASSERT_NEAR(h(mid - k, 0), h(mid + k, 0), 1e-12) << k;
    // One pass has a gain of 1/sqrt(2) at the cutoff, and two multiply to 0.5.
    EXPECT_NEAR(response_db(h, 44100, 100.0, mid), 20.0 * std::log10(0.5), 0.01);
    EXPECT_LT(response_db(h, 44100, 25.0, mid), -90.0);  // 48 dB/octave: two octaves below ~ -96 dB
    // Fourth order refuses 15 frames or fewer; 16 is fine.
    EXPECT_THROW(highpass_filter(testing::noise(15, 2), 44100, 30.0), ValueError);
    EXPECT_EQ(highpass_filter(testing::noise(16, 2), 44100, 30.0).frames(), 16u);
}

TEST(DcRemoval, OffsetRemovalAndBlocker) {
    AudioBuffer x = testing::noise(1000, 2);
    for (FrameCount f = 0; f < x.frames(); ++f) {
        // The offsets differ so that each channel needs its own mean. One shared mean, about (0.3
        // - 0.1) / 2 = 0.1, would leave about +0.2 and -0.2 behind.
        x(f, 0) += 0.3;
        x(f, 1) -= 0.1;
    }
    const auto y = remove_dc_offset(x);
    for (ChannelCount c = 0; c < 2; ++c) {
        double sum = 0.0;
        for (FrameCount f = 0; f < y.frames(); ++f) sum += y(f, c);
        EXPECT_NEAR(sum / 1000.0, 0.0, 1e-15);
    }
    EXPECT_TRUE(remove_dc_offset(AudioBuffer(0, 2)).empty());

    // A constant decays with the 5 Hz one-pole: y[n] = R^n, R = exp(-2 pi 5 / rate).
    const int rate = 44100;
    AudioBuffer one(rate, 1, 1.0);
    const auto b = dc_block(one, rate);
    // The blocker starts from zero history, so the first sample passes unchanged.
    EXPECT_EQ(b(0, 0), 1.0);
    // After 4410 frames, 0.1 s, the exponent is -2 pi * 5 * 0.1 = -pi, which leaves about 0.043.
    EXPECT_NEAR(b(rate / 10, 0), std::exp(-2.0 * std::numbers::pi * 5.0 / rate * (rate / 10)), 1e-12);
    // After a second about exp(-31.4), or 2e-14, is left, under the tolerance.
    EXPECT_NEAR(b(rate - 1, 0), 0.0, 1e-13);
    // The one-dimensional form equals one column.
    EXPECT_EQ(dc_block(one.channel(0), rate), b.channel(0));
    EXPECT_TRUE(dc_block(std::vector<double>{}, rate).empty());
}

}  // namespace
}  // namespace velmora::processors
