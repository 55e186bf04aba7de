#include "velmora/processors/biquad_cascade.hpp"

#include <utility>

namespace velmora::processors {

void BiquadCascade::prepare(dsp::Sos sos, ChannelCount channels) {
    sos_ = std::move(sos);
    channels_ = channels;
    reset();
}

void BiquadCascade::reset() { state_.assign(channels_, dsp::SosState(sos_.size(), {0.0, 0.0})); }

void BiquadCascade::process(double* data, FrameCount frames) noexcept {
    if (channels_ == 2) {
        dsp::sosfilt_inplace_stereo(sos_, data, frames, state_[0], state_[1]);
        return;
    }
    for (ChannelCount c = 0; c < channels_; ++c) dsp::sosfilt_inplace(sos_, data + c, frames, channels_, state_[c]);
}

}  // namespace velmora::processors
