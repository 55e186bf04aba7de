#pragma once
// The one causal runner of a biquad cascade over interleaved audio, with each channel's state
// carried from call to call. The whole-buffer bells and shelves run it once over the whole
// track, the streaming filters once per block; a signal cut into blocks at any frame filters
// exactly like one long run, so both routes give the same samples.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/dsp/sos.hpp"

#include <vector>

namespace velmora::processors {

class BiquadCascade {
public:
    BiquadCascade() = default;
    BiquadCascade(dsp::Sos sos, ChannelCount channels) { prepare(std::move(sos), channels); }

    /// Takes the sections and the channel count; every state starts at zero.
    void prepare(dsp::Sos sos, ChannelCount channels);
    /// Every channel's state back to zero.
    void reset();
    /// `frames` interleaved frames at `data` (as many channels as prepared) filtered in place.
    /// Two channels run side by side in one loop; the values are those of one channel at a time.
    void process(double* data, FrameCount frames) noexcept;

    const dsp::Sos& sections() const noexcept { return sos_; }
    ChannelCount channels() const noexcept { return channels_; }

private:
    dsp::Sos sos_;
    ChannelCount channels_ = 0;
    std::vector<dsp::SosState> state_;  // one per channel
};

}  // namespace velmora::processors
