#pragma once
// The independent reference for loudness and true peak in tests: libebur128 over a whole
// interleaved float buffer.

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace testsupport {

struct ReferenceReading {
    double lufs = 0.0;          ///< integrated loudness, LUFS (-inf for silence)
    double true_peak_db = 0.0;  ///< the largest channel's true peak, dBTP
};

/// libebur128's integrated loudness and true peak of `frames` frames of `channels` interleaved
/// samples at `rate` Hz.
inline ReferenceReading reference_reading(const float* samples, std::size_t frames, unsigned channels,
                                          unsigned long rate) {
    ebur128_state* st = ebur128_init(channels, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, samples, frames);
    ReferenceReading r;
    ebur128_loudness_global(st, &r.lufs);
    double peak = 0.0;
    for (unsigned c = 0; c < channels; ++c) {
        double p = 0.0;
        ebur128_true_peak(st, c, &p);
        peak = std::max(peak, p);
    }
    ebur128_destroy(&st);
    r.true_peak_db = 20.0 * std::log10(peak);
    return r;
}

}  // namespace testsupport
