/*
 * Polishes a stream block by block: each channel passes through its own lane, then a stereo pair
 * has its side signal reshaped. build() turns the merged settings into switches, clipped amounts
 * and new filters. process_inplace checks the block, runs the lanes in parallel and only then
 * forms mid and side, so the width works on samples that already carry tone and warmth. After
 * flush() blocks are refused until reset() builds the filters again.
 */
#include "velmora/streaming/finish.hpp"

#include "velmora/core/numfmt.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/biquad.hpp"
#include "velmora/dsp/butter.hpp"
#include "velmora/processors/defaults.hpp"
#include "velmora/processors/finish.hpp"
#include "velmora/processors/settings.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora {

namespace {

using processors::clip;
using processors::setting_flag;
using processors::setting_number;

}  // namespace

StatefulFinish::StatefulFinish(int sample_rate, const Json& config, ChannelCount channels)
    : rate_(sample_rate), channels_(channels) {
    if (sample_rate <= 0) throw ValueError("sample_rate must be a positive integer");
    if (channels == 0) throw ValueError("channels must be positive");
    if (!config.is_null() && !config.is_object())
        throw TypeError("Finish settings must be an object or null, got " + numfmt::literal(config));
    settings_ = processors::overlay(processors::finish_factory_defaults(), config);
    build();
}

void StatefulFinish::build() {
    const double rate = static_cast<double>(rate_);
    const Json& s = settings_;
    bypass_ = setting_flag(s, "bypass");
    body_on_ = !setting_flag(s, "body_bypass");
    presence_on_ = !setting_flag(s, "presence_bypass");
    air_on_ = !setting_flag(s, "air_bypass");
    width_on_ = !setting_flag(s, "width_bypass");
    // A bypassed warmth becomes amount 0, the value tone_and_warmth tests to skip the oversampled
    // path.
    warmth_ = setting_flag(s, "warmth_bypass") ? 0.0 : clip(setting_number(s, "warmth"), 0.0, 1.0);
    width_ = clip(setting_number(s, "width"), 0.0, 1.0);

    lanes_.clear();
    for (ChannelCount c = 0; c < channels_; ++c) {
        Lane lane;
        lane.body = StatefulBiquad::low_shelf(1, rate, 100.0, clip(setting_number(s, "body_db"), -2.0, 3.0));
        lane.presence =
            StatefulBiquad::peaking(1, rate, 3000.0, clip(setting_number(s, "presence_db"), -3.0, 3.0), 1.0);
        lane.air = StatefulBiquad::from_sos(
            1, {dsp::high_shelf_q_section(14000.0, clip(setting_number(s, "air_db"), 0.0, 4.0), 0.5, rate)});
        lane.oversampler = std::make_unique<StatefulOversampler>(1, 2, 23);
        // Designed for twice the rate because it runs between the rate changes; it weakens the
        // saturator's new harmonics before every second sample is dropped.
        lane.warmth_lowpass = StatefulBiquad::from_sos(1, dsp::butter_lowpass(4, 0.45 * rate, 2.0 * rate));
        // The two 23-tap symmetric filters delay by 11 samples each at the double rate, 11 frames
        // together, and the warmth low-pass adds a little under one at low frequencies. Changing
        // taps, factor or cutoff shifts this sum, and a wrong delay makes the dry and wet blend
        // comb.
        lane.dry_delay = std::make_unique<SampleDelay>(1, WARMTH_WET_DELAY_SAMPLES);
        lanes_.push_back(std::move(lane));
    }
    side_low_ = StatefulBiquad::lowpass(1, rate, 150.0, 2);
    side_high_ = StatefulBiquad::lowpass(1, rate, 500.0, 2);
}

void StatefulFinish::reset() {
    flushed_ = false;
    build();
}

AudioBuffer StatefulFinish::flush() {
    flushed_ = true;
    return AudioBuffer();
}

// Const because parallel lanes share the settings and only read them; the state and scratch it
// changes belong to the lane passed in.
void StatefulFinish::tone_and_warmth(Lane& lane) const {
    AudioBuffer& x = lane.column;
    if (body_on_) lane.body->process_inplace(x);
    if (presence_on_) lane.presence->process_inplace(x);
    if (air_on_) lane.air->process_inplace(x);
    if (warmth_ != 0.0) {
        AudioBuffer& dry = lane.dry;
        AudioBuffer& up = lane.up;
        AudioBuffer& wet = lane.wet;
        lane.dry_delay->process(x, dry);
        lane.oversampler->upsample(x, up);
        for (double& u : up.samples()) {
            const double u3 = u * u * u;
            // An odd curve, u + 0.2u^3 - 0.05u^5, so both polarities bend alike: 1 becomes 1.15
            // and -1 becomes -1.15.
            u = u + 0.2 * u3 - 0.05 * u3 * u * u;
        }
        lane.warmth_lowpass->process_inplace(up);
        lane.oversampler->downsample(up, wet);
        for (std::size_t i = 0; i < x.samples().size(); ++i)
            x.samples()[i] = dry.samples()[i] + warmth_ * (wet.samples()[i] - dry.samples()[i]);
    }
}

void StatefulFinish::process_inplace(AudioBuffer& x) {
    if (flushed_) throw ValueError("cannot process after flush");
    check_streaming_block(x, channels_);
    // Tested before a filter runs, since one NaN would stay in the recursive filter state and
    // spoil later blocks.
    for (double v : x.samples())
        if (!std::isfinite(v)) throw ValueError("streaming blocks must contain finite samples");
    if (x.empty() || bypass_) return;

    const FrameCount frames = x.frames();
    // Workers need no lock: each uses one lane and one channel's samples of x.
    parallel_for(channels_, [&](std::size_t c) {
        Lane& lane = lanes_[c];
        lane.column.reshape(frames, 1);
        for (FrameCount f = 0; f < frames; ++f) lane.column(f, 0) = x(f, c);
        tone_and_warmth(lane);
        for (FrameCount f = 0; f < frames; ++f) x(f, c) = lane.column(f, 0);
    });
    if (width_on_ && channels_ > 2) throw ValueError("Finish width requires mono or stereo audio");
    if (width_on_ && channels_ == 2) {
        const FrameCount n = x.frames();
        AudioBuffer& side = side_;
        side.reshape(n, 1);
        for (FrameCount f = 0; f < n; ++f) side(f, 0) = (x(f, 0) - x(f, 1)) * 0.5;
        AudioBuffer& low = side_lowpassed_;
        AudioBuffer& high = side_highpassed_;
        low.reshape(n, 1);
        high.reshape(n, 1);
        std::copy(side.samples().begin(), side.samples().end(), low.samples().begin());
        std::copy(side.samples().begin(), side.samples().end(), high.samples().begin());
        side_low_->process_inplace(low);
        side_high_->process_inplace(high);
        const double boost = 1.0 + 0.25 * width_;
        for (FrameCount f = 0; f < n; ++f) {
            const double mid = (x(f, 0) + x(f, 1)) * 0.5;
            // Above 500 Hz the side stays whole, from 150 to 500 Hz it is roughly halved, and
            // below 150 Hz it fades out. This shaping applies even at width 0, where only the
            // boost is 1.
            const double filtered = side(f, 0) - high(f, 0) + 0.5 * (high(f, 0) - low(f, 0));
            const double out_side = filtered * boost;
            x(f, 0) = mid + out_side;
            x(f, 1) = mid - out_side;
        }
    }
    // Finite input can still overflow, for instance in the fifth-power term, so the result is
    // tested too.
    for (double v : x.samples())
        if (!std::isfinite(v)) throw processors::FloatingPointError("Finish produced non-finite output");
}

}  // namespace velmora
