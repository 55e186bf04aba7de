// The processors whose long loops run on the worker pool, against their recorded outputs bit
// for bit: every case's samples hash to the value the processor gave while the loops still ran
// on one thread (tests/data/recorded_outputs.txt, table LongLoops; a mismatch names the case,
// and `make record-outputs` records them again after a change of the maths that is meant). The
// signals are long enough for many of the stretches and chunks the loops are shared out in, and
// no multiple of any of them.

#include "support/bits_hash.hpp"
#include "support/recorded_outputs.hpp"
#include "velmora/mastering/fixtures.hpp"
#include "velmora/processors/compressor.hpp"
#include "velmora/processors/deesser.hpp"
#include "velmora/processors/density_push_line.hpp"
#include "velmora/processors/finish.hpp"
#include "velmora/processors/saturation.hpp"
#include "velmora/processors/stereo.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace velmora {
namespace {

namespace vp = processors;
using testsupport::bits_hash;

constexpr int kRate = 44100;

// Kicks over pink noise, loud enough for every curve, detector and compressor to work.
AudioBuffer kicks(double seconds, ChannelCount channels) {
    return testing::pink_with_kicks(seconds, channels, 0.9).as<double>();
}

TEST(LongLoops, GiveTheirRecordedOutputs) {
    const AudioBuffer stereo = kicks(7.3, 2), mono = kicks(5.1, 1), three = kicks(3.2, 3);
    const AudioBuffer long_stereo = kicks(23.3, 2), long_mono = kicks(21.7, 1);
    vp::CompressorSettings linked;
    linked.threshold_db = -20.0;
    linked.ratio = 3.0;
    const Json finish = Json::parse(R"j({"warmth":0.4,"air_db":2.0,"body_db":1.5,"width":0.8})j");
    using Run = std::function<AudioBuffer()>;
    const struct {
        const char* name;
        Run run;
    } cases[] = {
        {"saturate tape", [&] { return vp::saturate(AudioBuffer(stereo), 0.3, "tape", kRate); }},
        {"saturate tube", [&] { return vp::saturate(AudioBuffer(stereo), 0.5, "tube", kRate); }},
        {"saturate transistor", [&] { return vp::saturate(AudioBuffer(stereo), 0.7, "transistor", kRate); }},
        {"saturate clean", [&] { return vp::saturate(AudioBuffer(mono), 0.2, "clean", kRate); }},
        {"saturate console", [&] { return vp::saturate(AudioBuffer(stereo), 0.4, "console", kRate); }},
        {"saturate tape without rate", [&] { return vp::saturate(AudioBuffer(three), 0.3, "tape"); }},
        {"saturate copy", [&] { return vp::saturate(stereo, 0.3, "tape", kRate); }},
        {"parallel mid blend", [&] { return vp::parallel_mid_saturate(stereo, kRate, 0.3, 0.3, "tube"); }},
        {"de-ess stereo", [&] { return vp::de_ess(AudioBuffer(stereo), kRate, 6000.0, 3.0, -30.0, 3.0); }},
        {"de-ess mono", [&] { return vp::de_ess(mono, kRate, 4000.0, 2.0, -26.0, 2.0, 1.0, 50.0); }},
        {"de-ess three channels", [&] { return vp::de_ess(three, kRate, 8000.0, 4.0, -32.0, 4.0); }},
        {"density push", [&] { return vp::apply_density_push(AudioBuffer(long_stereo), kRate, 0.25, 1.5, -0.5, 4); }},
        {"density push without drive",
         [&] { return vp::apply_density_push(AudioBuffer(long_mono), kRate, 0.3, 0.0, -1.0, 4); }},
        {"density push copy", [&] { return vp::apply_density_push(long_mono, kRate, 0.1, 2.5, -0.3, 2); }},
        {"compressor then density push",
         [&] {
             return testing::compress_then_density_push(AudioBuffer(long_stereo), kRate, linked, 0.2, 1.2, -0.5, 4);
         }},
        {"compressor", [&] { return vp::compress(long_stereo, kRate, linked); }},
        {"stereo width", [&] { return vp::adjust_stereo_width(AudioBuffer(long_stereo), kRate, 1.2); }},
        {"finish stereo", [&] { return vp::apply_finish(AudioBuffer(long_stereo), kRate, finish); }},
        {"finish mono", [&] { return vp::apply_finish(AudioBuffer(long_mono), kRate, finish); }},
    };
    testsupport::RecordedOutputs recorded("LongLoops");
    for (const auto& c : cases) recorded.matches(c.name, bits_hash(c.run()));
}

}  // namespace
}  // namespace velmora
