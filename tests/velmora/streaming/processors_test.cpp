// The stateful block processors: block-size independence, agreement with the full-buffer
// processors where both are causal, and each processor's edges.

#include "velmora/streaming/processors.hpp"

#include "velmora/processors/compressor.hpp"
#include "velmora/processors/dc.hpp"
#include "velmora/processors/eq.hpp"
#include "velmora/processors/stereo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>

namespace velmora {
namespace {

// Programme-like test signal: a kick-like low tone, a bright band and noise, stereo-ish.
AudioBuffer signal(std::size_t frames, std::size_t channels, int rate = 44100, double gain = 0.5) {
    AudioBuffer b(frames, channels);
    // The fixed seed makes repeated calls with the same arguments return the same samples. Noise
    // is drawn channel by channel within a frame, so a mono signal is not the left channel of a
    // stereo one.
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 0.05);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        // The kick restarts every 0.25 s, which is 11025 frames at 44100 Hz. A 20000-frame signal
        // therefore has a second onset in mid-stream, where level-following processors must react
        // from state they already carry.
        const double beat = std::fmod(t, 0.25);
        const double kick = std::exp(-beat * 18.0) * std::sin(2.0 * std::numbers::pi * 60.0 * beat);
        for (std::size_t c = 0; c < channels; ++c)
            b(f, c) =
                gain * (0.6 * kick + 0.2 * std::sin(2.0 * std::numbers::pi * (7000.0 + 500.0 * c) * t) + noise(rng));
    }
    return b;
}

// Runs `p` over `x` cut into blocks of `block` frames and joins the outputs; with `inplace`,
// through process_inplace on one buffer reused for every block, as the render's pipeline does.
AudioBuffer in_blocks(StreamingProcessor& p, const AudioBuffer& x, std::size_t block, bool inplace = false) {
    // `p` should come in fresh, since any state it holds would colour the first block. It goes
    // back flushed, so callers make a new processor for each run.
    AudioBuffer out(x.frames(), x.channels());
    AudioBuffer reused;
    const std::size_t ch = x.channels();
    for (std::size_t at = 0; at < x.frames(); at += block) {
        const std::size_t n = std::min(block, x.frames() - at);
        AudioBuffer b(n, ch, std::vector<double>(x.data() + at * ch, x.data() + (at + n) * ch));
        if (inplace) {
            // The last block may be shorter than the others, so the reused buffer takes the
            // block's shape before the samples are copied in.
            reused.reshape(n, ch);
            std::copy(b.samples().begin(), b.samples().end(), reused.samples().begin());
            p.process_inplace(reused);
        }
        // Only the chosen branch of the conditional is evaluated. Calling `process` as well after
        // `process_inplace` would run the block through twice and advance the state twice.
        const AudioBuffer y = inplace ? reused : p.process(b);
        EXPECT_EQ(y.frames(), n);
        std::copy(y.samples().begin(), y.samples().end(), out.data() + at * ch);
    }
    // An empty flush shows that no tail is held back: every input frame has already given its
    // output frame, which is why `out` can be sized from `x`.
    EXPECT_TRUE(p.flush().empty());
    return out;
}

double max_abs_diff(const AudioBuffer& a, const AudioBuffer& b) {
    EXPECT_EQ(a.samples().size(), b.samples().size());
    double d = 0.0;
    // A size mismatch is reported above without stopping, so the loop is bounded by both sizes to
    // keep from reading past the shorter buffer.
    for (std::size_t i = 0; i < a.samples().size() && i < b.samples().size(); ++i)
        d = std::max(d, std::abs(a.samples()[i] - b.samples()[i]));
    return d;
}

using Factory = std::function<std::unique_ptr<StreamingProcessor>()>;

// Sets just the threshold and ratio; the other settings keep their defaults.
StreamingCompressorSettings compressor(double threshold_db, double ratio) {
    StreamingCompressorSettings s;
    s.threshold_db = threshold_db;
    s.ratio = ratio;
    return s;
}

constexpr int kRate = 44100;

TEST(StatefulProcessors, BlockBoundariesDoNotChangeTheOutput) {
    const struct {
        const char* name;
        Factory make;
    } cases[] = {
        {"biquad highpass", [] { return StatefulBiquad::highpass(2, kRate, 40.0, 4); }},
        {"biquad peaking", [] { return StatefulBiquad::peaking(2, kRate, 3000.0, 4.0, 1.4); }},
        {"low shelf", [] { return StatefulBiquad::low_shelf(2, kRate, 100.0, 2.0); }},
        {"dc block", [] { return std::make_unique<StatefulDCBlock>(2, kRate); }},
        {"transient shaper", [] { return std::make_unique<StatefulTransientShaper>(2, kRate); }},
        {"mono bass", [] { return std::make_unique<StatefulMonoBass>(2, kRate, 120.0); }},
        {"width", [] { return std::make_unique<StatefulStereoWidth>(2, 1.3); }},
        {"de-esser", [] { return std::make_unique<StatefulDeEsser>(2, kRate, 7000.0, 3.0, -40.0, 3.0); }},
        {"compressor", [] { return std::make_unique<StatefulCompressor>(2, kRate, compressor(-30.0, 4.0)); }},
    };
    const AudioBuffer x = signal(20000, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case holds a factory rather than a processor because every run has to start from
        // zero state. The reference is a single call over the whole signal.
        auto whole = c.make();
        const AudioBuffer reference = whole->process(x);
        // With 20000 frames these sizes give single-frame calls, 20 equal blocks, and one block
        // holding the whole signal, as 65536 exceeds its length.
        for (std::size_t block : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
            auto p = c.make();
            EXPECT_LE(max_abs_diff(in_blocks(*p, x, block), reference), 1e-12) << "block " << block;
            // In place the samples are the same to the bit.
            auto q = c.make();
            auto r = c.make();
            // Both runs use the same block size, so exact equality can be asked for here, while
            // runs with different splits are held to 1e-12.
            EXPECT_EQ(in_blocks(*q, x, block, true).samples(), in_blocks(*r, x, block).samples()) << "block " << block;
        }
        // Without this check a processor that merely returned its input would pass the comparisons
        // above. The bound lies eight orders of magnitude above their tolerance.
        EXPECT_GT(max_abs_diff(reference, x), 1e-4) << "the processor should change this signal";
    }
}

// Where the full-buffer processor is causal from zero state too, both forms agree.
TEST(StatefulProcessors, AgreeWithTheCausalFullBufferProcessors) {
    constexpr int kRate48 = 48000;
    const AudioBuffer x = signal(30000, 2, kRate48);
    // The two routes have separate settings types. Only threshold and ratio are set, so the match
    // also depends on the remaining defaults agreeing between them.
    processors::CompressorSettings cs;
    cs.threshold_db = -30.0;
    cs.ratio = 4.0;
    StreamingCompressorSettings ss;
    ss.threshold_db = -30.0;
    ss.ratio = 4.0;
    const struct {
        const char* name;
        std::unique_ptr<StreamingProcessor> stateful;
        AudioBuffer full;
        double tolerance;
    } cases[] = {
        {"dc block", std::make_unique<StatefulDCBlock>(2, kRate48), processors::dc_block(x, kRate48), 1e-12},
        {"mono bass", std::make_unique<StatefulMonoBass>(2, kRate48, 120.0), processors::mono_bass(x, kRate48, 120.0),
         1e-12},
        {"width", std::make_unique<StatefulStereoWidth>(2, 0.6), processors::adjust_stereo_width(x, kRate48, 0.6),
         1e-15},
        {"bell", StatefulBiquad::peaking(2, kRate48, 2500.0, -3.0, 2.0),
         processors::parametric_cut(x, kRate48, 2500.0, -3.0, 2.0), 1e-12},
        {"low shelf", StatefulBiquad::low_shelf(2, kRate48, 90.0, 2.5), processors::low_shelf(x, kRate48, 90.0, 2.5),
         1e-12},
        {"high shelf", StatefulBiquad::high_shelf(2, kRate48, 9000.0, 1.5),
         processors::high_shelf(x, kRate48, 9000.0, 1.5, 0.707), 1e-12},
        {"compressor", std::make_unique<StatefulCompressor>(2, kRate48, ss), processors::compress(x, kRate48, cs),
         1e-9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each processor is used once, straight from construction, so it starts from the zero
        // state the comparison relies on. The case is const, but the object behind its
        // `unique_ptr` is not, so `process` may still advance it.
        EXPECT_LE(max_abs_diff(c.stateful->process(x), c.full), c.tolerance);
    }
}

TEST(StatefulProcessors, PassThroughCasesLeaveAudioAndStateAlone) {
    const AudioBuffer x = signal(4000, 2);
    // Ratio 1 (and below, clamped to 1): untouched, and no state advances.
    StatefulCompressor unity(2, 44100, compressor(-40.0, 0.5));
    // The pass-through checks compare samples exactly: a path that computed a gain of 1 with
    // rounding error would fail.
    EXPECT_EQ(unity.process(x).samples(), x.samples());
    StatefulDeEsser off(2, 44100, 9500.0, 3.0, -60.0, 0.0);
    EXPECT_EQ(off.process(x).samples(), x.samples());
    StatefulTransientShaper flat(2, 44100, 150.0, 0.0);
    EXPECT_EQ(flat.process(x).samples(), x.samples());
    StatefulTransientShaper negative(2, 44100, 150.0, -3.0);  // raised to 0
    EXPECT_EQ(negative.process(x).samples(), x.samples());
    StatefulStereoWidth unit(2, 1.0);
    EXPECT_EQ(unit.process(x).samples(), x.samples());
    // With one channel there is no side signal to act on, so both stereo processors must return
    // the input, even at width 0.
    const AudioBuffer mono = signal(4000, 1);
    StatefulMonoBass mono_bass(1, 44100);
    EXPECT_EQ(mono_bass.process(mono).samples(), mono.samples());
    StatefulStereoWidth mono_width(1, 0.0);
    EXPECT_EQ(mono_width.process(mono).samples(), mono.samples());
    // An empty block comes back empty.
    StatefulBiquad bq({dsp::Section{}}, 2);
    EXPECT_TRUE(bq.process(AudioBuffer(0, 2)).empty());
}

TEST(StatefulProcessors, ParametersAreClampedAsDocumented) {
    // Width 1.6 acts as 1.5.
    const AudioBuffer x = signal(2000, 2);
    StatefulStereoWidth wide(2, 1.6), capped(2, 1.5);
    EXPECT_EQ(wide.process(x).samples(), capped.process(x).samples());
    // The de-esser's centre is pulled to 0.45 x rate and the split follows.
    StatefulDeEsser d(2, 16000, 9500.0);
    // At 16000 Hz the limit is 0.45 x 16000 = 7200 Hz, below the 9500 asked for. The split is
    // expected at 0.7 of the clamped centre, 5040 Hz, not of the requested one.
    EXPECT_DOUBLE_EQ(d.centre_hz(), 7200.0);
    EXPECT_DOUBLE_EQ(d.split_hz(), 5040.0);
    // `compression: true`'s settings give 14 x (1 - 1/1.5) / 2 dB of automatic make-up.
    StreamingCompressorSettings s;
    s.threshold_db = -14.0;
    s.ratio = 1.5;
    StatefulCompressor c(2, 44100, s);
    // Here 1 - 1/1.5 is one third, so the make-up is 14 / 3 / 2, about 2.333 dB.
    EXPECT_NEAR(c.makeup_db(), 14.0 * (1.0 - 1.0 / 1.5) / 2.0, 1e-12);
    EXPECT_NEAR(c.makeup_db(), 2.33, 0.01);
    // The attack is raised to 0.02 ms as on the whole-buffer route, but not capped at 30 ms there.
    const AudioBuffer loud = signal(20000, 2);
    // Every call builds its own compressor, so no envelope carries over between attack times. The
    // lambda returns the samples by value, so they outlive the temporary buffer they come from.
    auto with_attack = [&](double attack_ms) {
        StreamingCompressorSettings a = compressor(-30.0, 4.0);
        a.attack_ms = attack_ms;
        StatefulCompressor k(2, 44100, a);
        return k.process(loud).samples();
    };
    EXPECT_EQ(with_attack(0.001), with_attack(0.02));
    // A cap at 30 ms would make these two runs identical, so a difference in any sample shows that
    // the longer attack took effect.
    EXPECT_NE(with_attack(100.0), with_attack(30.0));
    // Filter frequencies beyond 0.49 x rate are clamped rather than refused.
    EXPECT_NO_THROW(StatefulBiquad::peaking(1, 44100, 30000.0, 3.0, 0.0));
    // The limit at this rate is 0.49 x 44100 = 21609 Hz, which the 30000 Hz bell exceeds. A cutoff
    // of 0 Hz must be accepted too.
    EXPECT_NO_THROW(StatefulBiquad::highpass(1, 44100, 0.0));
}

TEST(StatefulProcessors, BlocksOfAnotherShapeAreRefused) {
    StatefulDCBlock dc(2, 44100);
    try {
        dc.process(AudioBuffer(5, 3));
        ADD_FAILURE() << "no refusal";
    } catch (const ValueError& e) {
        // The message names the channel count given at construction and then the shape received,
        // so both numbers are part of what is checked.
        EXPECT_STREQ(e.what(), "streaming blocks must have shape (frames, 2), got (5, 3)");
    }
    // A channel count of zero is refused by the constructor itself, before any block arrives.
    EXPECT_THROW(StatefulBiquad({dsp::Section{}}, 0), ValueError);
}

}  // namespace
}  // namespace velmora
