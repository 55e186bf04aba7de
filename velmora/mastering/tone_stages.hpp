#pragma once
// The tone and dynamics stages of the full-buffer chain, from the corrections to the Finish.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/processors/chain_context.hpp"

namespace velmora::mastering {

/// Stages from the corrections to the Finish, in the chain's order; returns the audio after
/// them. Throws the stages' failures and the kind failures of the keys they read.
AudioBuffer run_tone_stages(AudioBuffer audio, processors::ChainContext& ctx);

}  // namespace velmora::mastering
