/*
 * Converts a whole lane to another sample rate with one soxr call, and reduces a lane to its
 * duration and a fixed number of waveform peaks. The two functions share no state and leave the
 * input lane untouched. When the output cannot be allocated or soxr reports an error, the
 * conversion hands back the input lane, so a caller can tell from sample_rate whether it took
 * place.
 */
#include "player/resample.hpp"

#include "player/decode_budget.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvane_lib::player {

LaneBuffer resample_lane(const LaneBuffer& lane, std::uint32_t target) {
    if (lane.sample_rate == 0 || target == 0 || lane.sample_rate == target) return lane;
    const std::size_t size = lane.samples ? lane.samples->size() : 0;
    // Less than one whole frame also covers a lane whose samples pointer is null, so the code
    // below can dereference it.
    if (lane.channels == 0 || size < lane.channels) return make_lane({}, target, lane.channels);
    const std::size_t frames = size / lane.channels;
    const U128 num = static_cast<U128>(frames) * target;
    // Rounds up, in 128 bits so the product cannot overflow: 1000 frames from 44100 to 48000 Hz
    // give 48000000 / 44100 = 1088.4, so 1089 frames.
    const U128 out_frames128 = (num + lane.sample_rate - 1) / lane.sample_rate;
    const U128 out_samples128 = out_frames128 * lane.channels;
    std::vector<float> out;
    try {
        // The converted lane is what stays in memory: it is held to the lanes' budget.
        if (out_samples128 > out.max_size() || !fits_in_memory(static_cast<std::uint64_t>(out_samples128)))
            throw std::bad_alloc();
        out.assign(static_cast<std::size_t>(out_samples128), 0.0f);
    } catch (const std::bad_alloc&) {
        std::fprintf(
            stderr,
            "[player] %s resampler could not allocate its output; playback falls back to the mixer's converter\n",
            kResamplerName);
        return lane;
    }
    const std::size_t out_frames = static_cast<std::size_t>(out_frames128);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    std::size_t idone = 0, odone = 0;
    soxr_error_t err = soxr_oneshot(lane.sample_rate, target, lane.channels, lane.samples->data(), frames, &idone,
                                    out.data(), out_frames, &odone, &io, &q, nullptr);
    if (err) {
        std::fprintf(stderr, "[player] %s resampling failed: %s; playback falls back to the mixer's converter\n",
                     kResamplerName, err);
        return lane;
    }
    // Any frames the resampler did not produce at the very end stay silent (the buffer is zeroed).
    std::fprintf(stderr, "[player] %s resampled %uHz (%zu frames) -> %uHz (%zu frames)\n", kResamplerName,
                 static_cast<unsigned>(lane.sample_rate), frames, static_cast<unsigned>(target), out_frames);
    return make_lane(std::move(out), target, lane.channels);
}

Peaks compute_peaks(const LaneBuffer& lane) {
    Peaks p;
    const std::size_t size = lane.samples ? lane.samples->size() : 0;
    if (lane.sample_rate != 0 && lane.channels != 0)
        p.duration = static_cast<double>(size / lane.channels) / static_cast<double>(lane.sample_rate);
    const std::size_t c = std::max<std::size_t>(lane.channels, 1);
    const std::size_t frames = size / c;
    if (frames == 0) return p;
    p.peaks.assign(kPeakCount, 0.0f);
    // With 1000 frames w is 4 and the last bucket takes frames 876 to 999. Below 220 frames w is
    // 0, so the last bucket takes them all and the others stay 0.
    const std::size_t w = frames / kPeakCount;
    const float* s = lane.samples->data();
    for (std::size_t i = 0; i < kPeakCount; ++i) {
        const std::size_t begin = i * w;
        const std::size_t end = i + 1 == kPeakCount ? frames : (i + 1) * w;
        float peak = 0.0f;
        for (std::size_t k = begin * c; k < end * c; ++k) {
            float v = std::fabs(s[k]);
            if (v > peak) peak = v;  // NaN never wins
        }
        // One infinite sample makes the peak infinite, and the whole bucket then reads 0.
        p.peaks[i] = std::isfinite(peak) ? peak : 0.0f;
    }
    return p;
}

}  // namespace corvane_lib::player
