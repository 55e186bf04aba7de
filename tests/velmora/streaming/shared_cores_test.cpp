// The processors that the whole-buffer and the streaming route share, and the ones they keep
// apart, against their recorded outputs bit for bit: every case's samples hash to the value
// the processors gave before they were rebuilt around one core each (tests/data/
// recorded_outputs.txt, table SharedCores; a mismatch names the case, and `make record-outputs`
// records them again after a change of the maths that is meant). The streaming forms run
// in blocks of 1, 1000 and 65536 frames, which must all give those same samples; where both
// routes compute the same thing, both cases carry the same hash.
//
// The signals are the inputs of the golden fixtures (tests/data) and generated ones long
// enough to cross several blocks.

#include "support/bits_hash.hpp"
#include "support/recorded_outputs.hpp"
#include "velmora/dsp/butter.hpp"
#include "velmora/processors/biquad_cascade.hpp"
#include "velmora/processors/compressor.hpp"
#include "velmora/processors/dc.hpp"
#include "velmora/processors/deesser.hpp"
#include "velmora/processors/eq.hpp"
#include "velmora/processors/stereo.hpp"
#include "velmora/processors/transient.hpp"
#include "velmora/streaming/processors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <sstream>
#include <string>

namespace velmora {
namespace {

namespace vp = processors;
using testsupport::bits_hash;

// The rate every signal and processor here is built for. It is an int, so the formulas below keep
// a double on the left of the division: 2.0 * pi * 60.0 * n / kRate stays in floating point.
constexpr int kRate = 44100;

// The inputs of the dynamics golden fixture, by name.
std::map<std::string, AudioBuffer> golden_inputs() {
    // A missing file gives an empty map rather than an error here; the failure then shows up as
    // std::out_of_range when a case asks signals() for a golden name.
    std::map<std::string, AudioBuffer> out;
    std::ifstream in(std::string(TEST_DATA_DIR) + "/dynamics/dynamics_golden.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string kind, name;
        std::size_t frames = 0, channels = 0;
        s >> kind;
        // The fixture holds other kinds of line as well. The kind is read first, so that the rest
        // of such a line is never taken for a name and a size.
        if (kind != "input") continue;
        s >> name >> frames >> channels;
        std::vector<double> v(frames * channels);
        // Samples follow the header on the same line, interleaved by frame, so frames * channels
        // values are expected. The vector starts at zero, and a line that ends early leaves zeros
        // in the remaining places.
        for (double& x : v) s >> x;
        // emplace keeps the first entry of a name, so a second input line with the same name has
        // no effect.
        out.emplace(name, AudioBuffer(frames, channels, std::move(v)));
    }
    return out;
}

// The streaming golden fixture's source (kick-like 60 Hz bursts under 7 and 8 kHz tones), longer.
AudioBuffer bursts(std::size_t frames) {
    AudioBuffer x(frames, 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double n = static_cast<double>(i);
        // The envelope restarts at 1.0 every 300 frames, 147 times a second, and has fallen to
        // exp(-299/40), about 0.0006, just before the next restart. Each restart is therefore a
        // sharp attack for the transient shaper and the compressors.
        const double env = std::exp(-static_cast<double>(i % 300) / 40.0);
        // The phase runs on over the whole signal instead of restarting with the envelope. 300
        // frames are about 0.41 of a 60 Hz cycle, so successive bursts begin at different points
        // of the sine.
        const double low = std::sin(2.0 * std::numbers::pi * 60.0 * n / kRate);
        // The two channels differ in burst level, tone frequency and phase, which gives the mono
        // bass and width processors a real side signal to work on. Peaks stay within 0.8 on the
        // left and 0.7 on the right.
        x(i, 0) = 0.6 * env * low + 0.2 * std::sin(2.0 * std::numbers::pi * 7000.0 * n / kRate);
        x(i, 1) = 0.5 * env * low + 0.2 * std::sin(2.0 * std::numbers::pi * 8000.0 * n / kRate + 0.3);
    }
    return x;
}

// Loud noise over a DC offset that changes level every 20000 frames.
AudioBuffer offset_noise(std::size_t frames, ChannelCount channels, unsigned seed) {
    // The seed fixes the engine's sequence, and the values are drawn frame by frame, channel by
    // channel. Swapping the loops or adding a draw would change the samples, and with them each
    // hash recorded for a noise case.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-0.7, 0.7);
    AudioBuffer x(frames, channels);
    // The noise has full level for the first 9000 frames of each 20000 and a tenth of it for the
    // other 11000, so gain-riding processors see both steps up and steps down. The offset does not
    // move: it is 0.05 on the first channel, 0.10 on the second and 0.15 on the third, which shows
    // up a mix-up of channels.
    for (std::size_t i = 0; i < frames; ++i)
        for (ChannelCount c = 0; c < channels; ++c)
            x(i, c) = dist(gen) * (i % 20000 < 9000 ? 1.0 : 0.1) + 0.05 * static_cast<double>(c + 1);
    return x;
}

// Builds the signals once, on first use, and hands out the same map afterwards. Callers keep
// references into it and processors receive it as const, so one case cannot alter the input of the
// next.
const std::map<std::string, AudioBuffer>& signals() {
    static const std::map<std::string, AudioBuffer> s = [] {
        std::map<std::string, AudioBuffer> m;
        for (auto& [name, buffer] : golden_inputs()) m.emplace("golden_" + name, std::move(buffer));
        // 70001 frames is just over the largest block tested: 65536 leaves a second block of 4465
        // frames, and 1000 leaves a last block of a single frame. A shorter signal would fit in
        // one block and no longer test the carried state at that size.
        m.emplace("bursts", bursts(70001));
        m.emplace("noise_mono", offset_noise(70001, 1, 3));
        m.emplace("noise_3ch", offset_noise(70001, 3, 5));
        return m;
    }();
    return s;
}

// `p` over `x` in blocks of `block` frames (the last one shorter), outputs joined.
AudioBuffer in_blocks(StreamingProcessor& p, const AudioBuffer& x, std::size_t block) {
    // `p` keeps its state from block to block and is not reset here, so the caller must pass a
    // fresh one to get the output of a whole signal. `block` must not be 0, or the loop would not
    // advance.
    const std::size_t ch = x.channels();
    std::vector<double> out;
    out.reserve(x.samples().size());
    for (std::size_t at = 0; at < x.frames(); at += block) {
        // The last block is cut to what is left, so the pointers below stay inside x. Offsets are
        // multiplied by the channel count because samples are interleaved and a block has to begin
        // on a whole frame.
        const std::size_t n = std::min(block, x.frames() - at);
        const AudioBuffer y =
            p.process(AudioBuffer(n, ch, std::vector<double>(x.data() + at * ch, x.data() + (at + n) * ch)));
        out.insert(out.end(), y.samples().begin(), y.samples().end());
    }
    // The joined samples are given x's frame count, which relies on process() returning as many
    // frames as it was given, with no latency held back.
    return AudioBuffer(x.frames(), ch, std::move(out));
}

using Whole = std::function<AudioBuffer(const AudioBuffer&)>;
using Streaming = std::function<std::unique_ptr<StreamingProcessor>(ChannelCount)>;

// One row of the recorded table. An empty std::function marks a route the row does not run, and
// the test checks for that before calling. The name is also the key of the recorded hash, and the
// signal must be a key of signals(), or at() throws.
struct Case {
    const char* name;
    const char* signal;
    Whole whole;          // the whole-buffer route, or empty
    Streaming streaming;  // the streaming route, or empty
};

// Far from gentle on purpose of coverage: no knee, an attack of about 13 frames and a release of
// 2646 frames. The release spans nearly nine of the 300-frame bursts, so gain reduction carries
// over from one burst to the next and across block boundaries.
StreamingCompressorSettings streaming_hard() {
    StreamingCompressorSettings s;
    s.threshold_db = -24.0;
    s.ratio = 6.0;
    s.attack_ms = 0.3;
    s.release_ms = 60.0;
    s.knee_db = 0.0;
    return s;
}

// The same five values as streaming_hard(), in the settings type of the other route. Change them
// together, or the two compressor cases on the bursts no longer describe the same setting.
vp::CompressorSettings whole_hard() {
    vp::CompressorSettings s;
    s.threshold_db = -24.0;
    s.ratio = 6.0;
    s.attack_ms = 0.3;
    s.release_ms = 60.0;
    s.knee_db = 0.0;
    return s;
}

// Makes the callables first and then the table that pairs them with signals. The streaming entries
// are factories taking a channel count, not processors, because each run needs new state. Two rows
// of a pair must use the same parameters as well as the same signal; otherwise their hashes have
// no reason to agree.
std::vector<Case> cases() {
    auto dc = [](const AudioBuffer& a) { return vp::dc_block(a, kRate); };
    // Passes a temporary copy, so the call can take its argument as an rvalue while the shared
    // signal stays intact. Its cutoff is 20.0, so its partner is dc_stream_20 and not dc_stream.
    auto dc_moved = [](const AudioBuffer& a) { return vp::dc_block(AudioBuffer(a), kRate, 20.0); };
    auto dc_stream = [](ChannelCount c) { return std::make_unique<StatefulDCBlock>(c, kRate, 5.0); };
    auto dc_stream_20 = [](ChannelCount c) { return std::make_unique<StatefulDCBlock>(c, kRate, 20.0); };
    auto mono = [](const AudioBuffer& a) { return vp::mono_bass(a, kRate, 120.0); };
    auto mono_stream = [](ChannelCount c) { return std::make_unique<StatefulMonoBass>(c, kRate, 120.0); };
    auto bell = [](const AudioBuffer& a) { return vp::parametric_cut(a, kRate, 1000.0, -3.0, 1.4); };
    auto bell_stream = [](ChannelCount c) { return StatefulBiquad::peaking(c, kRate, 1000.0, -3.0, 1.4); };
    auto low = [](const AudioBuffer& a) { return vp::low_shelf(a, kRate, 70.0, 2.0); };
    auto low_stream = [](ChannelCount c) { return StatefulBiquad::low_shelf(c, kRate, 70.0, 2.0); };
    auto high = [](const AudioBuffer& a) { return vp::high_shelf(a, kRate, 9500.0, 1.0, 0.707); };
    // No Q is passed here, while the whole-buffer lambda above gives 0.707. The two high shelf
    // rows can agree only while this form's own Q matches that value.
    auto high_stream = [](ChannelCount c) { return StatefulBiquad::high_shelf(c, kRate, 9500.0, 1.0); };
    auto hp_stream = [](ChannelCount c) { return StatefulBiquad::highpass(c, kRate, 30.0, 4); };
    auto lp_stream = [](ChannelCount c) { return StatefulBiquad::lowpass(c, kRate, 5000.0, 2); };
    auto kick = [](const AudioBuffer& a) { return vp::shape_kick_transients(a, kRate, 150.0, 4.0); };
    auto kick_stream = [](ChannelCount c) { return std::make_unique<StatefulTransientShaper>(c, kRate, 150.0, 4.0); };
    auto ess = [](const AudioBuffer& a) { return vp::de_ess(a, kRate, 7500.0, 3.0, -30.0, 3.0); };
    auto ess_stream = [](ChannelCount c) {
        return std::make_unique<StatefulDeEsser>(c, kRate, 7500.0, 3.0, -30.0, 3.0);
    };
    auto comp = [](const AudioBuffer& a) { return vp::compress(a, kRate); };
    auto comp_hard = [](const AudioBuffer& a) { return vp::compress(a, kRate, whole_hard()); };
    auto comp_stream = [](ChannelCount c) { return std::make_unique<StatefulCompressor>(c, kRate); };
    auto comp_stream_hard = [](ChannelCount c) {
        return std::make_unique<StatefulCompressor>(c, kRate, streaming_hard());
    };
    auto width = [](const AudioBuffer& a) { return vp::adjust_stereo_width(a, kRate, 1.3); };
    auto width_stream = [](ChannelCount c) { return std::make_unique<StatefulStereoWidth>(c, 1.3); };

    return {
        // DC blocker: one computation on both routes.
        {"dc/whole/bursts", "bursts", dc, {}},
        {"dc/stream/bursts", "bursts", {}, dc_stream},
        {"dc/whole/noise_mono", "noise_mono", dc, {}},
        {"dc/stream/noise_mono", "noise_mono", {}, dc_stream},
        {"dc/whole/noise_3ch", "noise_3ch", dc_moved, {}},
        {"dc/stream/noise_3ch", "noise_3ch", {}, dc_stream_20},
        {"dc/whole/golden_prog", "golden_prog", dc, {}},
        {"dc/stream/golden_prog", "golden_prog", {}, dc_stream},
        // Mono bass: one computation on both routes.
        {"mono_bass/whole/bursts", "bursts", mono, {}},
        {"mono_bass/stream/bursts", "bursts", {}, mono_stream},
        {"mono_bass/whole/noise_3ch", "noise_3ch", mono, {}},
        {"mono_bass/stream/noise_3ch", "noise_3ch", {}, mono_stream},
        {"mono_bass/whole/golden_burst", "golden_burst", mono, {}},
        {"mono_bass/stream/golden_burst", "golden_burst", {}, mono_stream},
        {"mono_bass/stream/noise_mono", "noise_mono", {}, mono_stream},
        // Bell and shelves: one cascade on both routes.
        {"bell/whole/bursts", "bursts", bell, {}},
        {"bell/stream/bursts", "bursts", {}, bell_stream},
        {"bell/whole/noise_3ch", "noise_3ch", bell, {}},
        {"bell/stream/noise_3ch", "noise_3ch", {}, bell_stream},
        {"low_shelf/whole/bursts", "bursts", low, {}},
        {"low_shelf/stream/bursts", "bursts", {}, low_stream},
        {"low_shelf/whole/noise_mono", "noise_mono", low, {}},
        {"low_shelf/stream/noise_mono", "noise_mono", {}, low_stream},
        {"high_shelf/whole/bursts", "bursts", high, {}},
        {"high_shelf/stream/bursts", "bursts", {}, high_stream},
        {"high_shelf/whole/golden_noise", "golden_noise", high, {}},
        {"high_shelf/stream/golden_noise", "golden_noise", {}, high_stream},
        {"highpass/stream/bursts", "bursts", {}, hp_stream},
        {"highpass/stream/noise_3ch", "noise_3ch", {}, hp_stream},
        {"lowpass/stream/bursts", "bursts", {}, lp_stream},
        // Stereo width: the streaming form runs the whole-buffer one.
        {"width/whole/bursts", "bursts", width, {}},
        {"width/stream/bursts", "bursts", {}, width_stream},
        {"width/stream/noise_3ch", "noise_3ch", {}, width_stream},
        // Kept apart: zero-phase against causal, window-normalised against running.
        {"kick/whole/bursts", "bursts", kick, {}},
        {"kick/stream/bursts", "bursts", {}, kick_stream},
        {"kick/stream/noise_mono", "noise_mono", {}, kick_stream},
        {"deess/whole/bursts", "bursts", ess, {}},
        {"deess/stream/bursts", "bursts", {}, ess_stream},
        {"deess/stream/noise_3ch", "noise_3ch", {}, ess_stream},
        // Kept apart: the compressors agree only to about 1e-9.
        {"compressor/whole/golden_prog", "golden_prog", comp, {}},
        {"compressor/stream/golden_prog", "golden_prog", {}, comp_stream},
        {"compressor/whole/bursts", "bursts", comp_hard, {}},
        {"compressor/stream/bursts", "bursts", {}, comp_stream_hard},
        {"compressor/stream/noise_3ch", "noise_3ch", {}, comp_stream},
    };
}

// Runs each case through the routes it has and compares a hash of the output with the recorded
// one.
TEST(SharedCores, EveryRouteGivesItsRecordedSamples) {
    testsupport::RecordedOutputs recorded("SharedCores");
    for (const Case& c : cases()) {
        const AudioBuffer& x = signals().at(c.signal);
        if (c.whole) recorded.matches(c.name, bits_hash(c.whole(x)));
        if (c.streaming) {
            // All three sizes are checked under the one case name, hence against one hash, so a
            // result that depends on the block size fails. Size 1 carries the state over after
            // every frame, while 65536 has a single boundary in the 70001-frame signals.
            for (const std::size_t block : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
                SCOPED_TRACE("in blocks of " + std::to_string(block));
                // Built anew for each block size: a processor that had already run would start the
                // next pass with the filter memory of the last one, and its hash would differ.
                auto p = c.streaming(x.channels());
                recorded.matches(c.name, bits_hash(in_blocks(*p, x, block)));
            }
        }
    }
}

// `p` over `x` in blocks of 1, 2, 3, ... frames (cycling up to 37), outputs joined.
AudioBuffer in_uneven_blocks(StreamingProcessor& p, const AudioBuffer& x) {
    const std::size_t ch = x.channels();
    std::vector<double> out;
    std::size_t size = 1;
    // The step uses the old size before the size changes. In the other order the first step would
    // jump to frame 2 and skip frame 1. The size goes 1, 2, ... 37 and back to 1 (37 % 37 + 1), so
    // one cycle covers 703 frames and boundaries fall at ever different offsets.
    for (std::size_t at = 0; at < x.frames(); at += size, size = size % 37 + 1) {
        const std::size_t n = std::min(size, x.frames() - at);
        const AudioBuffer y =
            p.process(AudioBuffer(n, ch, std::vector<double>(x.data() + at * ch, x.data() + (at + n) * ch)));
        out.insert(out.end(), y.samples().begin(), y.samples().end());
    }
    return AudioBuffer(x.frames(), ch, std::move(out));
}

// Compares the two routes with each other, without recorded values, so it still holds after the
// recordings are renewed. A change that reaches one route alone fails here.
TEST(SharedCores, WholeBufferAndStreamingFormsGiveTheSameSamplesAtAnyBlockBoundary) {
    struct Pair {
        const char* name;
        Whole whole;
        Streaming streaming;
    };
    // The parameters differ from those in cases(), so agreement is tested at a second setting too,
    // including a boosting bell, a cutting low shelf and a narrowing width. Both sides of a pair
    // must be edited together.
    const std::vector<Pair> pairs = {
        {"dc", [](const AudioBuffer& a) { return vp::dc_block(a, kRate, 12.0); },
         [](ChannelCount c) { return std::make_unique<StatefulDCBlock>(c, kRate, 12.0); }},
        {"mono_bass", [](const AudioBuffer& a) { return vp::mono_bass(a, kRate, 90.0); },
         [](ChannelCount c) { return std::make_unique<StatefulMonoBass>(c, kRate, 90.0); }},
        {"bell", [](const AudioBuffer& a) { return vp::parametric_cut(a, kRate, 2500.0, 4.0, 0.8); },
         [](ChannelCount c) { return StatefulBiquad::peaking(c, kRate, 2500.0, 4.0, 0.8); }},
        {"low_shelf", [](const AudioBuffer& a) { return vp::low_shelf(a, kRate, 150.0, -3.0); },
         [](ChannelCount c) { return StatefulBiquad::low_shelf(c, kRate, 150.0, -3.0); }},
        {"high_shelf", [](const AudioBuffer& a) { return vp::high_shelf(a, kRate, 12000.0, 2.5, 0.707); },
         [](ChannelCount c) { return StatefulBiquad::high_shelf(c, kRate, 12000.0, 2.5); }},
        {"width", [](const AudioBuffer& a) { return vp::adjust_stereo_width(a, kRate, 0.4); },
         [](ChannelCount c) { return std::make_unique<StatefulStereoWidth>(c, 0.4); }},
    };
    for (const Pair& p : pairs) {
        for (const char* signal : {"bursts", "noise_3ch", "golden_burst"}) {
            SCOPED_TRACE(std::string(p.name) + " on " + signal);
            const AudioBuffer& x = signals().at(signal);
            const AudioBuffer whole = p.whole(x);
            // The processor is a temporary that lives until the end of this full expression, which
            // covers the whole call.
            const AudioBuffer streamed = in_uneven_blocks(*p.streaming(x.channels()), x);
            // Has to stop the test on a difference, because memcmp below reads the same number of
            // bytes from both buffers.
            ASSERT_EQ(whole.samples().size(), streamed.samples().size());
            // Compares bits, which is stricter than comparing values: 0.0 and -0.0 count as
            // different, and a deviation in the last place fails.
            EXPECT_EQ(std::memcmp(whole.data(), streamed.data(), whole.samples().size() * sizeof(double)), 0);
        }
    }
}

// Drives the cores directly, without the streaming wrappers. Each processes the signal, is reset
// and processes it again; equal bits mean that reset() cleared all the memory that affects the
// output.
TEST(SharedCores, ResetStartsACoreOverFromSilence) {
    struct Core {
        const char* name;
        std::function<void(double*, FrameCount)> process;
        std::function<void()> reset;
    };
    const AudioBuffer& x = signals().at("bursts");
    vp::DcBlocker dc;
    // prepare() is called once, before the first run, and not again after reset(). The second run
    // can match only if reset() keeps the channel count, the rate and the cutoff and clears just
    // the running state.
    dc.prepare(2, kRate, 5.0);
    vp::BiquadCascade cascade(dsp::butter_highpass(4, 40.0, kRate), 2);
    vp::MonoBassSplitter mono;
    mono.prepare(2, kRate, 120.0);
    // The lambdas hold references to the three cores above, which therefore have to outlive this
    // vector.
    const std::vector<Core> cores = {
        {"dc", [&](double* d, FrameCount n) { dc.process(d, n); }, [&] { dc.reset(); }},
        {"cascade", [&](double* d, FrameCount n) { cascade.process(d, n); }, [&] { cascade.reset(); }},
        {"mono_bass", [&](double* d, FrameCount n) { mono.process(d, n); }, [&] { mono.reset(); }},
    };
    for (const Core& core : cores) {
        SCOPED_TRACE(core.name);
        // The cores write over their input, so each run needs its own copy of the signal.
        AudioBuffer first = x, again = x;
        core.process(first.data(), first.frames());
        core.reset();
        core.process(again.data(), again.frames());
        EXPECT_EQ(std::memcmp(first.data(), again.data(), first.samples().size() * sizeof(double)), 0);
    }
}

}  // namespace
}  // namespace velmora
