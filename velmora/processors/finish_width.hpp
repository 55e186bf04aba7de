#pragma once
// The Finish's frequency-dependent width, worked in place.

#include "velmora/core/audio_buffer.hpp"

namespace velmora::processors {

/// Over the exact bins of the transform of the whole side signal ((L - R) / 2, n points), the
/// side is removed up to 150 Hz, faded in linearly to 500 Hz (both capped at half the rate) and
/// raised above by 1 + 0.25 * amount; the mid is untouched. No frames or fewer than two
/// channels: nothing changes. The result does not depend on the number of workers, and is
/// within a few units in the last place of one whole transform whatever the factors of n.
void finish_width_inplace(AudioBuffer& audio, int sample_rate, double amount);

}  // namespace velmora::processors
