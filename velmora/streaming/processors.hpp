#pragma once
// Causal, stateful block processors for the streaming render.
//
// Every processor owns all of its delay and envelope state for one render, so a source cut
// into blocks at any frame boundary gives the same output as one long block: no filter
// restarts and no per-block decisions. Blocks are frames x channels in doubles; every
// processor here returns as many frames as it was given and has an empty flush.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/json.hpp"
#include "velmora/dsp/sos.hpp"
#include "velmora/processors/biquad_cascade.hpp"
#include "velmora/processors/compressor_gain.hpp"
#include "velmora/processors/dc.hpp"
#include "velmora/processors/deesser_gain.hpp"
#include "velmora/processors/stereo.hpp"

#include <memory>
#include <string>
#include <vector>

namespace velmora {

/// A proposed stage that has no bounded causal form on the streaming route.
class StreamingUnsupportedError : public ValueError {
public:
    using ValueError::ValueError;
    const char* kind() const noexcept override { return "StreamingUnsupportedError"; }
};

/// The interface of every stage of a streaming chain.
class StreamingProcessor {
public:
    virtual ~StreamingProcessor() = default;
    /// A block of frames x channels in, a block with the same channel count out. The default
    /// runs `process_inplace` on a copy of the block.
    virtual AudioBuffer process(const AudioBuffer& block) {
        AudioBuffer out = block;
        process_inplace(out);
        return out;
    }
    /// The same in the caller's block: afterwards it holds what `process` would have returned,
    /// in storage reused from call to call, so that a block loop allocates nothing.
    virtual void process_inplace(AudioBuffer& block) = 0;
    /// The delayed tail (frames x channels), or an empty block (0 frames) when there is none.
    virtual AudioBuffer flush() { return AudioBuffer(); }
    /// The type name written in the chain's diagnostic line.
    virtual const char* name() const noexcept = 0;
};

using StreamingChain = std::vector<std::unique_ptr<StreamingProcessor>>;

/// ValueError "streaming blocks must have shape (frames, {channels}), got ({f}, {c})" unless
/// the block has `channels` channels.
void check_streaming_block(const AudioBuffer& block, ChannelCount channels);

/// A cascade of second-order sections per channel (transposed direct form II), state carried:
/// the BiquadCascade the whole-buffer bells and shelves run.
class StatefulBiquad : public StreamingProcessor {
public:
    /// ValueError "channels must be positive" for 0 channels ("sos must have shape
    /// (sections, 6)" cannot arise from the typed sections).
    StatefulBiquad(dsp::Sos sos, ChannelCount channels);

    static std::unique_ptr<StatefulBiquad> from_sos(ChannelCount channels, dsp::Sos sos);
    /// Cookbook bell; freq clamped to 1 Hz ... 0.49 x rate, q raised to at least 1e-6.
    static std::unique_ptr<StatefulBiquad> peaking(ChannelCount channels, double rate, double freq, double gain_db,
                                                   double q);
    // Kept apart from the zero-phase whole-buffer highpass_filter on purpose: a stream cannot run backwards.
    /// Butterworth of `order` with the cutoff clamped to 1 Hz ... 0.49 x rate.
    static std::unique_ptr<StatefulBiquad> highpass(ChannelCount channels, double rate, double cutoff, int order = 4);
    static std::unique_ptr<StatefulBiquad> lowpass(ChannelCount channels, double rate, double cutoff, int order = 2);
    /// Cookbook shelves with slope 0.707; freq clamped to 1 Hz ... 0.49 x rate.
    static std::unique_ptr<StatefulBiquad> low_shelf(ChannelCount channels, double rate, double freq, double gain_db);
    static std::unique_ptr<StatefulBiquad> high_shelf(ChannelCount channels, double rate, double freq, double gain_db);

    void process_inplace(AudioBuffer& block) override;
    const char* name() const noexcept override { return "StatefulBiquad"; }
    const dsp::Sos& sections() const noexcept { return cascade_.sections(); }

private:
    processors::BiquadCascade cascade_;
};

/// The whole-buffer DcBlocker, block by block. ValueError "channels must be positive",
/// "sample_rate must be positive".
class StatefulDCBlock : public StreamingProcessor {
public:
    StatefulDCBlock(ChannelCount channels, double sample_rate, double cutoff_hz = 5.0);
    void process_inplace(AudioBuffer& block) override;
    const char* name() const noexcept override { return "StatefulDCBlock"; }

private:
    ChannelCount channels_;
    processors::DcBlocker blocker_;
};

// Kept apart from the whole-buffer shaper on purpose: causal, scaled by its own slow level, not the track's peak.
/// Kick transient shaper: the band below cut_hz (4th-order Butterworth) is raised by up to
/// boost_db (raised to at least 0) where a fast follower of its level leads a slow one.
class StatefulTransientShaper : public StreamingProcessor {
public:
    StatefulTransientShaper(ChannelCount channels, double rate, double cut_hz = 150.0, double boost_db = 4.0,
                            double fast_ms = 3.0, double slow_ms = 80.0);
    void process_inplace(AudioBuffer& block) override;
    const char* name() const noexcept override { return "StatefulTransientShaper"; }

private:
    ChannelCount channels_;
    double boost_db_;
    double fast_a_, slow_a_;
    double fast_ = 0.0, slow_ = 0.0;
    processors::BiquadCascade low_;
    AudioBuffer low_band_;  ///< the block's low band, storage kept between blocks
};

/// The whole-buffer MonoBassSplitter, block by block. Fewer than 2 channels: a copy.
/// ValueError "channels must be positive".
class StatefulMonoBass : public StreamingProcessor {
public:
    StatefulMonoBass(ChannelCount channels, double rate, double crossover_hz = 120.0);
    void process_inplace(AudioBuffer& block) override;
    const char* name() const noexcept override { return "StatefulMonoBass"; }

private:
    ChannelCount channels_;
    processors::MonoBassSplitter splitter_;
};

/// Mid/side width of the first two channels; width clamped to 0 ... 1.5.
class StatefulStereoWidth : public StreamingProcessor {
public:
    StatefulStereoWidth(ChannelCount channels, double width = 1.0);
    AudioBuffer process(const AudioBuffer& block) override;
    void process_inplace(AudioBuffer& block) override;
    const char* name() const noexcept override { return "StatefulStereoWidth"; }

private:
    ChannelCount channels_;
    double width_;
};

// Kept apart from the whole-buffer de-esser on purpose: causal, a per-frame envelope, not zero-phase block gains;
// the gain computer is the whole-buffer one's, stepped once per frame.
/// Split-band de-esser with a per-frame gain envelope carried across blocks.
class StatefulDeEsser : public StreamingProcessor {
public:
    StatefulDeEsser(ChannelCount channels, double rate, double freq = 9500.0, double q = 3.0,
                    double threshold_db = -20.0, double max_reduction_db = 1.5, double attack_ms = 2.0,
                    double release_ms = 80.0);
    void process_inplace(AudioBuffer& block) override;
    const char* name() const noexcept override { return "StatefulDeEsser"; }

    double centre_hz() const noexcept { return centre_; }
    double split_hz() const noexcept { return split_; }

private:
    ChannelCount channels_;
    double max_reduction_db_;
    processors::DeEsserGain gain_;  ///< carries the reduction from block to block
    double centre_, split_;
    dsp::Sos detector_sos_;
    dsp::SosState detector_state_;
    processors::BiquadCascade high_;
    std::vector<double> detector_;  ///< storage kept between blocks
    AudioBuffer high_band_;         ///< storage kept between blocks
};

/// The compressor's settings on this route, where the attack is only raised to 0.02 ms.
using StreamingCompressorSettings = processors::CompressorSettings;

// The gain computer is the whole-buffer compressor's, in its streaming form (attack not capped,
// side chain and knee rounded otherwise, 1e-9 apart).
/// Feedback compressor: the detector reads the previous output frame (without make-up),
/// across block boundaries too.
class StatefulCompressor : public StreamingProcessor {
public:
    StatefulCompressor(ChannelCount channels, double rate, const StreamingCompressorSettings& settings = {});
    void process_inplace(AudioBuffer& block) override;
    const char* name() const noexcept override { return "StatefulCompressor"; }

    double makeup_db() const noexcept { return plan_.makeup_db; }
    double ratio() const noexcept { return plan_.ratio; }

private:
    ChannelCount channels_;
    processors::CompressorPlan plan_;
    processors::detail::CompressorState state_;
    bool first_frame_ = true;
};

}  // namespace velmora
