#pragma once
// The limiter's true-peak detection as tests and the streaming limiter read it: per frame, the
// largest interpolated point across the channels.

#include "velmora/core/audio_buffer.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::processors::detail {

/// What oversampled_frame_peaks keeps between calls when handed one (its interpolators and
/// buffers), so that a block loop allocates nothing once the blocks stop growing.
class FramePeaksScratch {
public:
    FramePeaksScratch();
    ~FramePeaksScratch();
    /// A copy starts with empty scratch of its own: the contents mean nothing between calls.
    FramePeaksScratch(const FramePeaksScratch&);
    FramePeaksScratch& operator=(const FramePeaksScratch&);
    FramePeaksScratch(FramePeaksScratch&&) noexcept;
    FramePeaksScratch& operator=(FramePeaksScratch&&) noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
    template <typename T>
    friend void oversampled_frame_peaks(const T*, FrameCount, ChannelCount, std::size_t, std::vector<double>&,
                                        FramePeaksScratch&, std::optional<double>);
};

/// Per frame k of x (interleaved, `channels` wide), the largest absolute value across the
/// channels of the interpolated samples k*factor ... k*factor + factor - 1, x being
/// interpolated by `factor` with zeros beyond both of its ends. Bounded memory: works in
/// short overlapping stretches.
template <typename T>
std::vector<double> oversampled_frame_peaks(const T* x, FrameCount frames, ChannelCount channels, std::size_t factor);
/// The same into `peaks` (resized to `frames`), reusing its storage between calls.
template <typename T>
void oversampled_frame_peaks(const T* x, FrameCount frames, ChannelCount channels, std::size_t factor,
                             std::vector<double>& peaks);
/// The same on the calling thread alone, with `scratch` kept by the caller: the same values,
/// and no allocation once `peaks` and the scratch have served a call of this length.
/// `fine_above`, when given: the accurate detection (see TruePeakLimitOptions), its fine
/// readings taken near standard readings above this level (linear); it reads kFineContext
/// frames on each side of a frame, where the standard detection reads 16.
template <typename T>
void oversampled_frame_peaks(const T* x, FrameCount frames, ChannelCount channels, std::size_t factor,
                             std::vector<double>& peaks, FramePeaksScratch& scratch, std::optional<double> fine_above);
/// Frames of context the accurate detection reads on each side of a frame.
inline constexpr std::size_t kFineContext = 64;

}  // namespace velmora::processors::detail
