// The Haas widener and the Pultec-style low-frequency equaliser.

#include "signals.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/processors/haas.hpp"
#include "velmora/processors/pultec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace velmora::processors {
namespace {

using testing::impulse;
using testing::response_db;

// Pins down how the Haas widener and the Pultec-style equaliser treat their settings and what they
// do to the signal. Refusals are compared by message text, which also fixes the order in which the
// checks run. Pass-through cases must return the input samples exactly. The audible behaviour is
// then read from impulses: the position and level of the delayed copy for the widener, the gain at
// one frequency for the equaliser. The helpers for interpolation, effective gains and bandwidth
// are tested directly with values worked out by hand.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ValueError& e) {
        return e.what();
    }
    // Matches no expected text, so a call that goes through fails the comparison. Exceptions other
    // than ValueError are not caught and fail the test themselves.
    return "(no ValueError)";
}

TEST(Haas, ValidationTexts) {
    const auto x = testing::noise(200, 2);
    // A copy, so that x stays finite for the cases about settings.
    AudioBuffer bad(x);
    bad(3, 0) = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string expect;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"audio must have shape (frames, channels)", [&] { apply_haas(AudioBuffer(10, 0), 44100, nullptr); }},
        {"audio must contain only finite values",
         [&] {
             // Refused although bypassed: the samples are checked before the bypass is looked at.
             apply_haas(bad, 44100, Json{{"bypass", true}});
         }},
        {"sample_rate must be positive", [&] { apply_haas(x, 0, nullptr); }},
        {"Haas requires exactly two channels", [&] { apply_haas(testing::noise(10, 3), 44100, nullptr); }},
        {"mode must be 'side_comb' or 'wide_comb'",
         [&] {
             apply_haas(x, 44100, Json{{"mode", "wide"}});
         }},
        {"mode must be 'side_comb' or 'wide_comb'",
         [&] {
             // An explicit null is refused, unlike a missing mode, which the calls at the end of
             // this test leave out without harm.
             apply_haas(x, 44100, Json{{"mode", nullptr}});
         }},
        {"delay_ms must be between 1 and 20",
         [&] {
             apply_haas(x, 44100, Json{{"delay_ms", 0.5}});
         }},
        {"delay_ms must be between 1 and 20",
         [&] {
             apply_haas(x, 44100, Json{{"delay_ms", 25}});
         }},
        {"delay_ms must be between 1 and 20",
         [&] {
             // Infinity gets the range message, while a NaN depth below has a message of its own.
             apply_haas(x, 44100, Json{{"delay_ms", std::numeric_limits<double>::infinity()}});
         }},
        {"depth must be finite",
         [&] {
             apply_haas(x, 44100, Json{{"depth", std::numeric_limits<double>::quiet_NaN()}});
         }},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.run), c.expect);
    // Both ends of the range are allowed, and integers are taken as well as floating-point
    // numbers.
    EXPECT_NO_THROW(apply_haas(x, 44100, Json{{"delay_ms", 1}}));
    EXPECT_NO_THROW(apply_haas(x, 44100, Json{{"delay_ms", 20.0}}));
}

TEST(Haas, PassThroughCases) {
    const auto mono = testing::noise(100, 1);
    // The bad mode goes unnoticed because mono is returned before the mode is checked. The bypass
    // below skips that check in the same way.
    EXPECT_EQ(apply_haas(mono, 44100, Json{{"mode", "wide"}}).samples(), mono.samples());
    const auto x = testing::noise(100, 2);
    EXPECT_EQ(apply_haas(x, 44100, Json{{"bypass", true}, {"mode", "wide"}}).samples(), x.samples());
    // Identical channels have no side, before or after: only the +-1e-20 offsets differ.
    AudioBuffer same(2000, 2);
    for (FrameCount f = 0; f < same.frames(); ++f) same(f, 0) = same(f, 1) = std::sin(0.01 * f);
    const auto y = apply_haas(same, 44100, Json{{"depth", 1.0}});
    // Doubles between 0.5 and 1 lie about 1.1e-16 apart, so samples of that size have to match
    // exactly. Only samples near zero can show a difference within this tolerance.
    for (std::size_t i = 0; i < y.samples().size(); ++i) ASSERT_NEAR(y.samples()[i], same.samples()[i], 1e-18);
}

// Depths above 1 are limited, not refused, in both modes; the integer 2 gives the same samples as
// 1.0.
TEST(Haas, DepthAboveOneActsAsOne) {
    const auto x = testing::noise(3000, 2);
    for (const char* mode : {"side_comb", "wide_comb"}) {
        EXPECT_EQ(apply_haas(x, 44100, Json{{"mode", mode}, {"depth", 2}}).samples(),
                  apply_haas(x, 44100, Json{{"mode", mode}, {"depth", 1.0}}).samples())
            << mode;
    }
}

TEST(Haas, DelayGlidesToItsTarget) {
    // "wide_comb" with an impulse on the left only: the right output carries the delayed
    // left at g * trim. The delay glides towards 8 ms (352.8 frames) with a 20 ms time
    // constant, so about 108 ms in it has covered all but e^-5.4 of the way.
    const int rate = 44100;
    const FrameCount at = 4410;
    AudioBuffer x(12000, 2);
    // Starts 100 ms in, so that the delay has had time to glide. No delay_ms is passed, so the 8
    // ms target is the default.
    x(at, 0) = 1.0;
    const double depth = 0.5;
    const auto y = apply_haas(x, rate, Json{{"mode", "wide_comb"}, {"depth", depth}});
    FrameCount peak = 0;
    // Compares magnitudes, and the strict test keeps the earliest frame of equal peaks.
    for (FrameCount f = 0; f < y.frames(); ++f)
        if (std::fabs(y(f, 1)) > std::fabs(y(peak, 1))) peak = f;
    // The copy is heard about 351 frames after the impulse, so the glide is evaluated there. The
    // time constant is 0.02 * 44100 = 882 frames, (4410 + 351) / 882 is about 5.4, and 1.6 frames
    // of the 352.8 are still to go. The peak should thus fall near frame 4761, and the one-frame
    // tolerance covers its rounding to a whole frame.
    const double glide = 352.8 * (1.0 - std::exp(-(at + 351.0) / (0.02 * rate)));
    EXPECT_NEAR(static_cast<double>(peak), at + glide, 1.0);
    // For depth 0.5, g is 0.5 / sqrt(1.25) = 0.447, and the trim 1 / sqrt(1 + 0.2) is about 0.913.
    const double g = depth / std::sqrt(1.0 + depth * depth);
    EXPECT_NEAR(y(at, 0), 1.0 / std::sqrt(1.0 + g * g), 1e-12);  // the dry impulse, trimmed
    // The first frame reads only the zero history.
    AudioBuffer first(10, 2, 0.5);
    const auto y1 = apply_haas(first, rate, Json{{"mode", "wide_comb"}, {"depth", depth}});
    // With nothing delayed to add yet, only the trimmed dry sample remains: 0.5 * 0.913 = 0.456.
    EXPECT_NEAR(y1(0, 0), 0.5 / std::sqrt(1.0 + g * g), 1e-15);
}

TEST(Haas, HermiteInterpolatesCubicsExactlyInsideTheHistory) {
    std::vector<double> h(10);
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = 0.5 * i * i - 2.0 * i + 1.0;  // a quadratic
    // These positions keep their neighbours inside the ten slots: 6.9 lies between slots 6 and 7,
    // with 5 and 8 on either side. At 3.25 the expected value is 5.28125 - 6.5 + 1 = -0.21875.
    for (double p : {2.0, 3.25, 5.5, 6.9}) {
        const double expect = 0.5 * p * p - 2.0 * p + 1.0;
        EXPECT_NEAR(haas_hermite(h, 9, p), expect, 1e-12) << p;
    }
    // Beyond the limit, neighbours are clamped to the last slot.
    EXPECT_EQ(haas_hermite(h, 4, 4.0), h[4]);
}

TEST(Pultec, EffectiveGainsAndBandwidth) {
    struct Case {
        // The first three fields are the requested settings, the next three the gains that should
        // come out.
        double boost_db, cut_db, resonance_db;
        double boost, cut, resonance;
    };
    // Gains have a floor of -18 dB, and the boost a ceiling of 3 dB. The resonance may use only
    // what a positive boost leaves of those 3 dB: a boost of 1 leaves 2, so a request for 5
    // becomes 2.
    const Case cases[] = {
        {5.0, 0.0, 2.0, 3.0, 0.0, 0.0},  // boost capped at 3, no headroom for the bell
        {1.0, 0.0, 2.0, 1.0, 0.0, 2.0},  // the bell may add the remaining 2
        {1.0, 0.0, 5.0, 1.0, 0.0, 2.0},
        {0.0, 4.0, 0.0, 0.0, -4.0, 0.0},  // a positive cut still cuts
        {-30.0, -30.0, -30.0, -18.0, -18.0, -18.0},
        {-2.0, 0.0, 9.0, -2.0, 0.0, 3.0},  // a negative boost leaves the full headroom
    };
    for (const auto& c : cases) {
        const auto g = effective_gains(
            Json{{"boost_db", c.boost_db}, {"cut_db", c.cut_db}, {"resonance_boost_db", c.resonance_db}});
        EXPECT_EQ(g.boost, c.boost);
        EXPECT_EQ(std::fabs(g.cut), std::fabs(c.cut));
        // The line above compares only the size of the cut, so this one makes sure it never turns
        // into a boost.
        EXPECT_LE(g.cut, 0.0);
        EXPECT_EQ(g.resonance, c.resonance);
    }
    struct Q {
        double bw, q;
    };
    // The bandwidth is limited to 0..1 and mapped along 1 - 0.75 * bw: 0.5 gives 0.625, 2 acts as
    // 1 and gives 0.25, and -1 acts as 0 and gives 1.
    for (const Q c : {Q{0.0, 1.0}, Q{0.5, 0.625}, Q{1.0, 0.25}, Q{2.0, 0.25}, Q{-1.0, 1.0}})
        EXPECT_EQ(bandwidth_to_q(c.bw), c.q);
}

TEST(Pultec, LowEndResponses) {
    const int rate = 44100;
    struct Case {
        const char* name;
        Json settings;
        double freq, expect_db, tol;
    };
    // The shelves are read at 1 Hz, close to DC, where their full gain applies. The bell rows
    // leave the shelf gains unset and read at the boost frequency, which is where the bell sits.
    const Case cases[] = {
        {"boost 5 gives 3 at DC", {{"boost_db", 5.0}, {"resonance_boost_db", 2.0}}, 1.0, 3.0, 0.01},
        {"cut +4 cuts 4", {{"cut_db", 4.0}}, 1.0, -4.0, 0.01},
        {"shelves leave the top alone", {{"boost_db", 3.0}, {"cut_db", 2.0}}, 10000.0, 0.0, 0.01},
        {"resonance bell alone", {{"resonance_boost_db", 2.0}, {"boost_freq_hz", 100.0}}, 100.0, 2.0, 0.01},
        {"boost frequency clamped to 300 Hz",
         {{"resonance_boost_db", 2.0}, {"boost_freq_hz", 1000.0}},
         300.0,
         2.0,
         0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 131072 samples are about 3 s, so even the 1 Hz reading spans nearly three cycles.
        const auto h = apply_pultec(impulse(1 << 17), rate, c.settings);
        EXPECT_NEAR(response_db(h, rate, c.freq), c.expect_db, c.tol);
    }
}

TEST(Pultec, CopiesAndRefusals) {
    const auto x = testing::noise(500, 2);
    EXPECT_EQ(apply_pultec(x, 44100, nullptr).samples(), x.samples());  // every gain 0
    EXPECT_EQ(apply_pultec(x, 44100, Json{{"boost_db", 3.0}, {"bypass", true}}).samples(), x.samples());
    // Setting enabled to false has the same effect as setting bypass to true.
    EXPECT_EQ(apply_pultec(x, 44100, Json{{"boost_db", 3.0}, {"enabled", false}}).samples(), x.samples());
    AudioBuffer bad(x);
    bad(0, 0) = std::numeric_limits<double>::infinity();
    // As with the widener, bad samples are refused even when bypassed.
    EXPECT_EQ(error_of([&] { apply_pultec(bad, 44100, Json{{"bypass", true}}); }), "audio contains non-finite values");
    // A number given as a string is refused, not converted.
    EXPECT_THROW(apply_pultec(x, 44100, Json{{"boost_db", "3"}}), ValueError);
}

}  // namespace
}  // namespace velmora::processors
