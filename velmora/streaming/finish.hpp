#pragma once
// Kept apart from the whole-buffer Finish on purpose: causal filters stand in for its whole-track FFT width.
// The Finish polish stage in streaming form: body low shelf, presence bell, air shelf, a
// warmth saturator run at twice the rate, and frequency-dependent stereo width, all causal
// with state carried across blocks. It runs air before warmth (the full-buffer Finish runs
// warmth first), so the two routes do not give identical samples.

#include "velmora/core/json.hpp"
#include "velmora/streaming/oversampler.hpp"
#include "velmora/streaming/processors.hpp"

#include <memory>
#include <vector>

namespace velmora {

/// Frames by which the warmth's dry path is delayed to line up with the oversampled wet path.
inline constexpr std::size_t WARMTH_WET_DELAY_SAMPLES = 12;

class StatefulFinish : public StreamingProcessor {
public:
    /// `config` is laid over the Finish factory defaults (null counts as none). Throws
    /// ValueError "sample_rate must be a positive integer", "channels must be positive",
    /// a setting that is not a number; TypeError for a config neither object nor null.
    StatefulFinish(int sample_rate, const Json& config = nullptr, ChannelCount channels = 2);

    /// ValueError "cannot process after flush", the block check, "streaming blocks must
    /// contain finite samples", "Finish width requires mono or stereo audio" (more than two
    /// channels with the width on); processors::FloatingPointError "Finish produced
    /// non-finite output".
    void process_inplace(AudioBuffer& block) override;
    /// Empty (the Finish adds no delay); later `process` calls are refused until `reset`.
    AudioBuffer flush() override;
    /// Clears the flushed flag and rebuilds every filter state from the configuration.
    void reset();
    const char* name() const noexcept override { return "StatefulFinish"; }

    const Json& settings() const noexcept { return settings_; }

private:
    // One channel's body, presence, air and warmth: channels share nothing there, so they run
    // side by side (parallel_for).
    struct Lane {
        std::unique_ptr<StatefulBiquad> body, presence, air, warmth_lowpass;
        std::unique_ptr<StatefulOversampler> oversampler;
        std::unique_ptr<SampleDelay> dry_delay;
        AudioBuffer column;        ///< the channel's samples of the current block
        AudioBuffer dry, up, wet;  ///< the warmth's paths; storage kept between blocks
    };

    void build();
    void tone_and_warmth(Lane& lane) const;

    int rate_;
    ChannelCount channels_;
    Json settings_;
    bool flushed_ = false;
    bool bypass_ = false;
    bool body_on_ = false, presence_on_ = false, air_on_ = false, width_on_ = false;
    double warmth_ = 0.0, width_ = 0.0;
    std::vector<Lane> lanes_;  ///< one per channel
    std::unique_ptr<StatefulBiquad> side_low_, side_high_;
    AudioBuffer side_, side_lowpassed_, side_highpassed_;  ///< the width's side signal; storage kept
};

}  // namespace velmora
