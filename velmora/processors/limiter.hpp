#pragma once
// True-peak limiting: the last safety stage of both mastering routes.
//
// Peaks are detected in the signal interpolated by `oversample` (the engine's polyphase
// interpolator, zeros beyond the ends of what it is given) and answered by a smooth gain at
// the base rate. Ceilings are linear amplitudes (10^(dBTP/20)).
//
//  - `limit_true_peak` limits a whole buffer: lookahead gain curve, smoothed attack and
//    release, up to `max_passes` passes, long buffers in overlapping regions so that the
//    oversampled copy never holds more than one region.
//  - `StatefulTruePeakLimiter` (stateful_limiter.hpp) limits a stream block by block with a
//    3 ms lookahead, an instant attack and a hard clip at 99 % of the ceiling.

#include "velmora/core/audio_buffer.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::processors {

inline constexpr double DEFAULT_CHUNK_SECONDS = 300.0;
inline constexpr double DEFAULT_OVERLAP_SECONDS = 1.0;

struct TruePeakLimitOptions {
    double release_ms = 50.0;                          ///< release time constant, ms
    long oversample = 4;                               ///< interpolation factor, >= 1
    int max_passes = 4;                                ///< passes at most; 0 or less: none
    double chunk_seconds = DEFAULT_CHUNK_SECONDS;      ///< region core length, s
    double overlap_seconds = DEFAULT_OVERLAP_SECONDS;  ///< context on each side of a region, s
    /// Detect as other true-peak meters read: besides the standard interpolation, a long
    /// filter whose pass band reaches 0.47 of the rate (refined between its points) and a
    /// short one of the kind loudness meters use, aiming 0.07 dB under the ceiling. What a
    /// master is written from, so that the ceiling holds on the meters it is judged by;
    /// off, the detection is the standard 4x interpolation alone, aimed at the ceiling.
    bool accurate_detection = false;
};

/// What a whole-buffer limiting learned of the buffer it returned: bounds, block by block, of
/// its interpolated peaks. Handed to the next limit_true_peak on that buffer with the same
/// detection, it spares that call the blocks which cannot reach its ceiling; the result is the
/// one a call without it gives. Between the two calls the buffer may change only by one gain
/// on every sample, told with `scaled`; bounds of another length or detection are not used.
class LimiterPeakBounds {
public:
    LimiterPeakBounds();
    ~LimiterPeakBounds();
    LimiterPeakBounds(LimiterPeakBounds&&) noexcept;
    LimiterPeakBounds& operator=(LimiterPeakBounds&&) noexcept;
    /// Every sample of the buffer has been multiplied by `gain` since the limiter returned it.
    void scaled(double gain);

    struct State;  // the limiter's own
    State& state() noexcept { return *state_; }

private:
    std::unique_ptr<State> state_;
};

template <typename T>
struct TruePeakLimitResult {
    Frames<T> audio;            ///< the limited audio, the input's shape
    double reduction_db = 0.0;  ///< sum over the passes of each pass's largest reduction, dB
    /// measure_true_peak's reading of `audio` (linear), when the limiter read it along the way: a
    /// double buffer held in one piece, whose last pass changed nothing. None otherwise.
    std::optional<double> true_peak;
};

// Kept apart from StatefulTruePeakLimiter on purpose: it sees the whole track, so it smooths and repeats passes.
/// Limits `audio` (frames x channels) so that its oversampled peaks stay at or below
/// `ceiling` (linear). Passes repeat until one makes no reduction (0.0 exactly) or
/// `max_passes` have run; the reduction is the sum of the passes' largest reductions, so a
/// result whose last pass still reduced may lie slightly above the ceiling. Audio already at
/// or below the ceiling comes back bit-exact with 0.0. Buffers longer than chunk + overlap
/// are limited region by region. A buffer no longer than the lookahead (3 ms) gets one
/// constant gain that brings its peak to the ceiling.
/// Throws ValueError for a sample rate that is not finite and positive, an oversample below
/// 1, a chunk shorter than one frame, or an overlap below the lookahead window
/// ("overlap_seconds=... is below the limiter's lookahead window (...s); boundary peaks
/// would leak").
template <typename T>
TruePeakLimitResult<T> limit_true_peak(const Frames<T>& audio, double ceiling, double sample_rate = 44100.0,
                                       const TruePeakLimitOptions& options = {});
/// The same, working in the buffer handed over instead of a copy of it (a long track is
/// hundreds of megabytes; a chain that owns its buffer saves that copy).
/// `known`, when given: the bounds an earlier call left of this buffer (used when they fit),
/// and afterwards this call's bounds of the buffer it returns.
template <typename T>
TruePeakLimitResult<T> limit_true_peak(Frames<T>&& audio, double ceiling, double sample_rate = 44100.0,
                                       const TruePeakLimitOptions& options = {}, LimiterPeakBounds* known = nullptr);

}  // namespace velmora::processors
