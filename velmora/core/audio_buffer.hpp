#pragma once
// Audio in the engine: frames x channels, interleaved (row-major, one row per frame).
// Mono is one column; channel 0 is left. Processors take a const reference and
// return a new buffer of the same shape; they never change their input.

#include <cassert>
#include <cstddef>
#include <vector>

namespace velmora {

using FrameCount = std::size_t;
using ChannelCount = std::size_t;

template <typename T>
class Frames {
public:
    Frames() = default;
    Frames(FrameCount frames, ChannelCount channels, T fill = T{})
        : frames_(frames), channels_(channels), samples_(frames * channels, fill) {}
    /// Takes interleaved samples; samples.size() must be frames * channels.
    Frames(FrameCount frames, ChannelCount channels, std::vector<T> samples)
        : frames_(frames), channels_(channels), samples_(std::move(samples)) {
        assert(samples_.size() == frames_ * channels_);
    }

    FrameCount frames() const noexcept { return frames_; }
    ChannelCount channels() const noexcept { return channels_; }
    bool empty() const noexcept { return frames_ == 0; }
    /// Takes a new shape, keeping the storage (no allocation when it is large enough). The
    /// samples are unspecified afterwards: the caller writes every one (block loops reuse buffers).
    void reshape(FrameCount frames, ChannelCount channels) {
        frames_ = frames;
        channels_ = channels;
        samples_.resize(frames * channels);
    }

    T& operator()(FrameCount frame, ChannelCount channel) noexcept {
        assert(frame < frames_ && channel < channels_);
        return samples_[frame * channels_ + channel];
    }
    const T& operator()(FrameCount frame, ChannelCount channel) const noexcept {
        assert(frame < frames_ && channel < channels_);
        return samples_[frame * channels_ + channel];
    }

    T* data() noexcept { return samples_.data(); }
    const T* data() const noexcept { return samples_.data(); }
    std::vector<T>& samples() noexcept { return samples_; }
    const std::vector<T>& samples() const noexcept { return samples_; }

    /// One channel as a contiguous copy.
    std::vector<T> channel(ChannelCount c) const {
        std::vector<T> out(frames_);
        for (FrameCount f = 0; f < frames_; ++f) out[f] = samples_[f * channels_ + c];
        return out;
    }
    /// Overwrites one channel; values.size() must equal frames().
    template <typename U>
    void set_channel(ChannelCount c, const std::vector<U>& values) {
        assert(values.size() == frames_);
        for (FrameCount f = 0; f < frames_; ++f) samples_[f * channels_ + c] = static_cast<T>(values[f]);
    }

    /// The same samples in another sample type.
    template <typename U>
    Frames<U> as() const {
        std::vector<U> out(samples_.size());
        for (std::size_t i = 0; i < samples_.size(); ++i) out[i] = static_cast<U>(samples_[i]);
        return Frames<U>(frames_, channels_, std::move(out));
    }

private:
    FrameCount frames_ = 0;
    ChannelCount channels_ = 0;
    std::vector<T> samples_;
};

/// Processing buffers are double precision; decoded audio is 32-bit float.
using AudioBuffer = Frames<double>;
using FloatBuffer = Frames<float>;

}  // namespace velmora
