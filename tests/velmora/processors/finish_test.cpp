// The Finish: validation, bypasses, warmth and the frequency-dependent width.

#include "velmora/processors/finish.hpp"

#include "signals.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/dsp/biquad.hpp"
#include "velmora/dsp/fft.hpp"
#include "velmora/dsp/sos.hpp"
#include "velmora/processors/eq.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace velmora::processors {
namespace {

using testing::db;
using testing::rms;
using testing::sine;

// Settings with every stage bypassed except those named.
Json only(std::initializer_list<const char*> stages) {
    Json s = {{"body_bypass", true},
              {"presence_bypass", true},
              {"warmth_bypass", true},
              {"air_bypass", true},
              {"width_bypass", true}};
    for (const char* st : stages) s[std::string(st) + "_bypass"] = false;
    return s;
}

template <typename Fn>
std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Finish, RefusalsComeBeforeTheBypass) {
    AudioBuffer bad = testing::noise(100, 2);
    bad(10, 1) = std::numeric_limits<double>::infinity();
    const Json bypass = {{"bypass", true}};
    struct Case {
        std::string expect;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"audio must have shape (frames, 2) stereo", [&] { apply_finish(AudioBuffer(100, 0), 44100, bypass); }},
        {"audio must contain finite numeric samples", [&] { apply_finish(bad, 44100, bypass); }},
        {"sample_rate must be a positive integer", [&] { apply_finish(testing::noise(100, 2), 0, bypass); }},
        {"Finish width requires mono or stereo audio", [&] { apply_finish(testing::noise(100, 3), 44100, nullptr); }},
        {"Finish produced non-finite output",
         [&] {
             apply_finish(AudioBuffer(100, 2, 1.7e308), 44100, Json{{"body_db", 3.0}});
         }},
        {"Finish settings must be an object or null",
         [&] { apply_finish(testing::noise(100, 2), 44100, Json::array()); }},
        {"body_db must be a number, got 'loud'",
         [&] {
             apply_finish(testing::noise(100, 2), 44100, Json{{"body_db", "loud"}});
         }},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.run), c.expect);
}

TEST(Finish, BypassAndEmptyReturnCopies) {
    const auto x = testing::noise(300, 2);
    EXPECT_EQ(apply_finish(x, 44100, Json{{"bypass", true}, {"body_db", 3.0}}).samples(), x.samples());
    EXPECT_EQ(apply_finish(x, 44100, only({})).samples(), x.samples());
    EXPECT_TRUE(apply_finish(AudioBuffer(0, 2), 44100, nullptr).empty());
}

TEST(Finish, ThreeChannelsRunWhenTheWidthIsBypassed) {
    const auto x = testing::noise(2000, 3);
    const auto y = apply_finish(x, 44100, Json{{"width_bypass", true}});
    ASSERT_EQ(y.channels(), 3u);
    for (ChannelCount c = 0; c < 3; ++c) EXPECT_NE(y.channel(c), x.channel(c)) << c;
    // Mono input skips the width.
    EXPECT_EQ(apply_finish(testing::noise(2000, 1), 44100, only({"width"})).channels(), 1u);
}

TEST(Finish, WidthRemovesLowSideAndRaisesHighSide) {
    const int rate = 44100;
    // Pure side signals (L = -R) with a whole number of cycles over the buffer.
    struct Case {
        double freq;
        double width;
        double expect_db;  // side level out against in
        double tol;
    };
    const Case cases[] = {
        {100.0, 0.5, -300.0, 0.0},      // removed: checked below as under -60 dB
        {1000.0, 0.0, 0.0, 1e-9},       // width 0 leaves the side above 500 Hz alone
        {1000.0, 1.0, db(1.25), 1e-9},  // raised by 25 %
        {1000.0, 0.5, db(1.125), 1e-9}, {325.0, 0.0, db((325.0 - 150.0) / 350.0), 1e-9},  // half-way up the ramp
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.freq << " Hz, width " << c.width);
        const auto x = sine(rate, rate, c.freq, 0.5, {1.0, -1.0});
        const auto y = apply_finish(x, rate, [&] {
            Json s = only({"width"});
            s["width"] = c.width;
            return s;
        }());
        const double level = db(rms(y, 0) / rms(x, 0));
        if (c.expect_db < -100.0)
            EXPECT_LT(level, -60.0);
        else
            EXPECT_NEAR(level, c.expect_db, c.tol);
        // The mid (here 0) is untouched.
        for (FrameCount f = 0; f < y.frames(); f += 97) ASSERT_NEAR(y(f, 0) + y(f, 1), 0.0, 1e-12);
    }
}

// Long signals take other routes to the same mask on exact bins (by columns when the length has
// a small factor, by chirps when it has none); the result must be what one whole transform of
// the side gives, whatever the length's factors.
TEST(Finish, WidthOfAnyLengthMatchesOneWholeTransform) {
    const int rate = 44100;
    const struct {
        const char* name;
        std::size_t frames;
    } cases[] = {{"prime", 100003},
                 {"twice a prime", 2 * 65537},
                 {"smooth", 100000},
                 {"42 columns", 42 * 2500},
                 {"short prime", 4099}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AudioBuffer x = testing::noise(c.frames, 2);
        const AudioBuffer y = finish_width(x, rate, 0.8);
        // Independent: the side through one transform of its whole length, masked bin by bin.
        std::vector<double> side(c.frames);
        for (std::size_t f = 0; f < c.frames; ++f) side[f] = (x(f, 0) - x(f, 1)) * 0.5;
        auto spec = velmora::dsp::rfft(side);
        for (std::size_t k = 0; k < spec.size(); ++k) {
            const double freq = static_cast<double>(k) * rate / static_cast<double>(c.frames);
            spec[k] *= std::clamp((freq - 150.0) / 350.0, 0.0, 1.0);
        }
        const auto want = velmora::dsp::irfft(spec, c.frames);
        double worst = 0.0;
        for (std::size_t f = 0; f < c.frames; ++f) {
            const double mid = (x(f, 0) + x(f, 1)) * 0.5;
            worst =
                std::max({worst, std::abs(y(f, 0) - (mid + 1.2 * want[f])), std::abs(y(f, 1) - (mid - 1.2 * want[f]))});
        }
        EXPECT_LT(worst, 1e-9);
    }
}

TEST(Finish, WarmthAddsOddHarmonics) {
    const int rate = 48000;
    const auto x = sine(rate, rate, 1000.0, 1.0);  // full scale
    const auto y = finish_warmth(x, 1.0);
    auto level_at = [&](const AudioBuffer& a, double f) {
        // Magnitude of one DFT bin (whole cycles over the buffer).
        double re = 0.0, im = 0.0;
        for (FrameCount n = 0; n < a.frames(); ++n) {
            const double w = 2.0 * std::numbers::pi * f * static_cast<double>(n) / rate;
            re += a(n, 0) * std::cos(w);
            im -= a(n, 0) * std::sin(w);
        }
        return std::hypot(re, im) / (a.frames() / 2.0);
    };
    // u + 0.2u^3 - 0.05u^5 at amplitude 1: third harmonic 0.2/4 - 0.05*5/16 = 0.034375.
    EXPECT_NEAR(level_at(y, 3000.0), 0.034375, 1e-3);
    EXPECT_GT(level_at(y, 5000.0), 1e-3);
    EXPECT_LT(level_at(y, 2000.0), 1e-5);  // no even harmonics, only the buffer edges' spread
    EXPECT_EQ(finish_warmth(x, 0.0).samples(), x.samples());
}

// Tone, warmth and air run over chunks of a long track side by side; the samples must be those
// of each stage over the whole track in turn, for any length (a last chunk shorter than what
// the warmth reads of it, a whole number of chunks), channel count and stages bypassed.
TEST(Finish, ToneWarmthAndAirMatchEachOverTheWholeTrackInTurn) {
    const int rate = 44100;
    const double body = 2.0, presence = -1.5, warmth = 0.6, air = 3.0;
    const Json all = {
        {"body_db", body}, {"presence_db", presence}, {"warmth", warmth}, {"air_db", air}, {"width_bypass", true}};
    auto without = [&](std::initializer_list<const char*> stages) {
        Json s = all;
        for (const char* st : stages) s[std::string(st) + "_bypass"] = true;
        return s;
    };
    auto in_turn = [&](AudioBuffer x, const Json& s) {
        auto on = [&](const char* st) { return !s.contains(std::string(st) + "_bypass"); };
        dsp::Sos tone;
        if (on("body")) tone.push_back(dsp::low_shelf_section(100.0, body, kLowShelfSlope, rate));
        if (on("presence")) tone.push_back(dsp::peaking_section(3000.0, presence, 1.0, rate));
        if (!tone.empty()) dsp::sosfilt_inplace(tone, x);
        if (on("warmth")) x = finish_warmth(x, warmth);
        if (on("air")) dsp::sosfilt_inplace({dsp::high_shelf_section(14000.0, air, 0.5, rate)}, x);
        return x;
    };
    const Json settings[] = {all, without({"warmth"}), without({"body", "presence"}), without({"air"}),
                             without({"body", "presence", "air"})};
    for (FrameCount frames : {FrameCount{3 * 65536 + 50}, FrameCount{2 * 65536}, FrameCount{70000}, FrameCount{900}})
        for (ChannelCount channels : {1u, 2u, 3u})
            for (const Json& s : settings) {
                SCOPED_TRACE(std::to_string(frames) + " frames, " + std::to_string(channels) + " channels, " +
                             s.dump());
                const AudioBuffer x = testing::noise(frames, channels, 0.5, static_cast<unsigned>(frames + channels));
                EXPECT_EQ(apply_finish(x, rate, s).samples(), in_turn(x, s).samples());
            }
}

TEST(Finish, WarmthFilterIsTheHalfbandLowPass) {
    const auto& taps = warmth_halfband_taps();
    ASSERT_EQ(taps.size(), 63u);
    double sum = 0.0;
    for (double t : taps) sum += t;
    EXPECT_NEAR(sum, 1.0, 1e-15);
    EXPECT_NEAR(taps[31], 0.5, 1e-2);
    for (std::size_t i = 2; i < 32; i += 2) EXPECT_NEAR(taps[31 + i], 0.0, 1e-16) << i;  // halfband zeros
}

}  // namespace
}  // namespace velmora::processors
