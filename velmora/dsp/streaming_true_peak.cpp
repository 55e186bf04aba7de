#include "velmora/dsp/streaming_true_peak.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/dsp/resample.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::dsp {

namespace {

constexpr std::size_t kFactor = 4;
// The default 4x filter has 20 x 4 + 1 taps: each interpolated value reads 10 frames each side.
constexpr std::size_t kReach = 10;

}  // namespace

StreamingTruePeak::StreamingTruePeak() : bound_gain_(interpolation_gain(kFactor) * (1.0 + 1e-4)) {}

double StreamingTruePeak::column_peak(const std::vector<float>& column) const {
    if (column.size() <= 2 * kReach) return 0.0;
    // Skipped when even the filter's heaviest phase cannot beat the peak found so far.
    float loudest = 0.0F;
    for (float v : column) loudest = std::max(loudest, std::fabs(v));
    if (bound_gain_ * static_cast<double>(loudest) <= peak_) return 0.0;
    upsample_poly(column, kFactor, up_);
    float peak = 0.0F;
    const std::size_t end = (column.size() - kReach) * kFactor;
    for (std::size_t o = kReach * kFactor; o < end; ++o) peak = std::max(peak, std::fabs(up_[o]));
    return static_cast<double>(peak);
}

template <typename T>
void StreamingTruePeak::add(const T* x, FrameCount frames, ChannelCount channels) {
    if (frames == 0) return;
    if (channels_ == 0) {
        channels_ = channels;
        // Zeros before the stream: the first frame is read with its (silent) past.
        context_.assign(channels, std::vector<float>(kReach, 0.0F));
    } else if (channels != channels_) {
        throw ValueError("audio block channel count changed");
    }
    for (ChannelCount c = 0; c < channels_; ++c) {
        std::vector<float>& context = context_[c];
        column_.assign(context.begin(), context.end());
        for (FrameCount f = 0; f < frames; ++f) column_.push_back(static_cast<float>(x[f * channels_ + c]));
        peak_ = std::max(peak_, column_peak(column_));
        // Keep the frames still pending (the last `reach`) and the `reach` before them.
        const std::size_t keep = std::min(column_.size(), 2 * kReach);
        context.assign(column_.end() - static_cast<std::ptrdiff_t>(keep), column_.end());
    }
}

double StreamingTruePeak::peak() const {
    double peak = peak_;
    for (const auto& context : context_) {
        // The pending frames, read with zeros after the stream's end.
        column_.assign(context.begin(), context.end());
        column_.resize(context.size() + kReach, 0.0F);
        peak = std::max(peak, column_peak(column_));
    }
    return peak;
}

template void StreamingTruePeak::add(const float*, FrameCount, ChannelCount);
template void StreamingTruePeak::add(const double*, FrameCount, ChannelCount);

}  // namespace velmora::dsp
