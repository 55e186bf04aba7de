// Every processor returns a new buffer of its input's shape and leaves the input alone.

#include "signals.hpp"
#include "velmora/processors/dc.hpp"
#include "velmora/processors/deesser.hpp"
#include "velmora/processors/eq.hpp"
#include "velmora/processors/finish.hpp"
#include "velmora/processors/haas.hpp"
#include "velmora/processors/pultec.hpp"
#include "velmora/processors/stereo.hpp"
#include "velmora/processors/transient.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::processors {
namespace {

// Runs a table of processors over mono and stereo noise through one common signature. Each run
// must leave its input as it was and return a buffer of the same frame and channel counts. The
// output must also differ from the input, except where the table marks a processor as stereo-only:
// there mono must come back bit for bit.
TEST(ProcessorContract, InputUntouchedAndShapeKept) {
    const int rate = 44100;
    struct Case {
        const char* name;
        // The wrapper hides each processor's own settings. The lambdas capture by reference, so
        // the rate and the finish settings must outlive the table.
        std::function<AudioBuffer(const AudioBuffer&)> run;
        bool acts_on_mono;  // false: mono input comes back unchanged
    };
    const Json finish_all = {{"body_db", 3.0}, {"presence_db", -2.0}, {"warmth", 1.0}, {"air_db", 4.0}, {"width", 1.0}};
    // Settings must be strong enough to change the noise, or the check that the processor acted
    // fails. A new row needs its mono behaviour stated as well.
    const Case cases[] = {
        {"parametric_cut", [&](const AudioBuffer& a) { return parametric_cut(a, rate, 1000.0, -3.0, 1.4); }, true},
        {"highpass_filter", [&](const AudioBuffer& a) { return highpass_filter(a, rate, 30.0); }, true},
        {"high_shelf", [&](const AudioBuffer& a) { return high_shelf(a, rate, 9500.0, 1.0); }, true},
        {"low_shelf", [&](const AudioBuffer& a) { return low_shelf(a, rate, 70.0, 2.0); }, true},
        {"remove_dc_offset", [&](const AudioBuffer& a) { return remove_dc_offset(a); }, true},
        {"dc_block", [&](const AudioBuffer& a) { return dc_block(a, rate); }, true},
        {"de_ess", [&](const AudioBuffer& a) { return de_ess(a, rate, 9500.0, 3.0, -40.0); }, true},
        {"shape_kick_transients", [&](const AudioBuffer& a) { return shape_kick_transients(a, rate); }, true},
        {"mono_bass", [&](const AudioBuffer& a) { return mono_bass(a, rate); }, false},
        {"adjust_stereo_width", [&](const AudioBuffer& a) { return adjust_stereo_width(a, rate, 1.3); }, false},
        {"apply_finish", [&](const AudioBuffer& a) { return apply_finish(a, rate, finish_all); }, true},
        {"apply_haas",
         [&](const AudioBuffer& a) {
             return apply_haas(a, rate, Json{{"mode", "wide_comb"}});
         },
         false},
        {"apply_pultec",
         [&](const AudioBuffer& a) {
             return apply_pultec(a, rate, Json{{"boost_db", 2.0}, {"cut_db", 1.0}, {"resonance_boost_db", 1.0}});
         },
         true},
    };
    for (const auto& c : cases) {
        for (ChannelCount channels : {1u, 2u}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << channels << " channel(s)");
            // The channel count doubles as the seed, so the input is the same for each processor
            // with that layout.
            const AudioBuffer input = testing::noise(3000, channels, 0.5, static_cast<unsigned>(channels));
            // Copied before the run, so that a write into the caller's buffer shows up as a
            // difference.
            const AudioBuffer kept = input;
            const AudioBuffer out = c.run(input);
            EXPECT_EQ(input.samples(), kept.samples());
            EXPECT_EQ(out.frames(), input.frames());
            EXPECT_EQ(out.channels(), input.channels());
            // Stereo must change for each row, whatever its flag; the flag matters for one channel
            // alone.
            if (channels == 2 || c.acts_on_mono) {
                EXPECT_NE(out.samples(), input.samples());  // the processor did act
            } else {
                EXPECT_EQ(out.samples(), input.samples());
            }
        }
    }
}

}  // namespace
}  // namespace velmora::processors
