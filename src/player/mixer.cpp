/*
 * Sums several sources into one interleaved block, after fitting each to the mixer's rate and
 * channel count. Mixer::render clears the block and lets each published source add to it.
 * UniformConverter passes a source of matching shape straight through; otherwise produce_frame
 * builds one output frame from whole input frames and next() hands it out sample by sample.
 */
#include "player/mixer.hpp"

#include <algorithm>

namespace corvane_lib::player {

void Source::render_add(float* out, std::size_t frames) noexcept {
    const std::size_t n = frames * channels();
    for (std::size_t i = 0; i < n; ++i) {
        auto v = next();
        if (!v) return;
        out[i] += *v;
    }
}

std::optional<std::string> Source::try_seek(double) { return "seeking is not supported by " + type_name(); }

SilentSource::SilentSource(std::uint16_t channels, std::uint32_t rate)
    : channels_(std::max<std::uint16_t>(channels, 1)), rate_(std::max<std::uint32_t>(rate, 1)) {}

UniformConverter::UniformConverter(std::unique_ptr<Source> inner, std::uint16_t channels, std::uint32_t rate)
    : inner_(std::move(inner)),
      channels_(std::max<std::uint16_t>(channels, 1)),
      rate_(std::max<std::uint32_t>(rate, 1)) {
    same_rate_ = inner_->rate() == rate_;
    same_shape_ = same_rate_ && inner_->channels() == channels_;
    step_ = static_cast<double>(inner_->rate()) / static_cast<double>(rate_);
    prev_.resize(inner_->channels());
    next_.resize(inner_->channels());
    mixed_.resize(inner_->channels());
    out_.resize(channels_);
    out_index_ = channels_;  // nothing buffered yet
}

bool UniformConverter::read_frame(std::vector<float>& into) {
    for (auto& s : into) {
        auto v = inner_->next();
        if (!v) return false;
        s = *v;
    }
    return true;
}

bool UniformConverter::produce_frame() {
    if (ended_) return false;
    const std::vector<float>* frame = nullptr;
    if (same_rate_) {
        // The comma expression sets ended_ and returns false, so later calls stop at the top
        // without reading the inner source again.
        if (!read_frame(mixed_)) return ended_ = true, false;
        frame = &mixed_;
    } else {
        if (!primed_) {
            if (!read_frame(prev_) || !read_frame(next_)) return ended_ = true, false;
            primed_ = true;
        }
        // pos_ is the output position measured from prev_, in input frames. From 48000 to 32000 Hz
        // step_ is 1.5: after the first output pos_ is 1.5, one swap leaves 0.5, and the second
        // output lies halfway between input frames 1 and 2. Swapping reuses both buffers without
        // allocating.
        while (pos_ >= 1.0) {
            prev_.swap(next_);
            if (!read_frame(next_)) return ended_ = true, false;
            pos_ -= 1.0;
        }
        float t = static_cast<float>(pos_);
        for (std::size_t c = 0; c < mixed_.size(); ++c) mixed_[c] = prev_[c] + (next_[c] - prev_[c]) * t;
        pos_ += step_;
        frame = &mixed_;
    }
    const std::size_t in_ch = frame->size();
    for (std::size_t k = 0; k < channels_; ++k) {
        if (k < in_ch)
            out_[k] = (*frame)[k];
        else if (k == 1 && in_ch == 1)
            out_[k] = (*frame)[0];
        else
            out_[k] = 0.0f;
    }
    out_index_ = 0;
    return true;
}

std::optional<float> UniformConverter::next() {
    if (same_shape_) return inner_->next();
    if (out_index_ >= out_.size() && !produce_frame()) return std::nullopt;
    return out_[out_index_++];
}

void UniformConverter::render_add(float* out, std::size_t frames) noexcept {
    if (same_shape_) return inner_->render_add(out, frames);
    Source::render_add(out, frames);
}

// prev_ and next_ keep old samples, but clearing primed_ makes the next read overwrite them.
// Setting out_index_ to channels_ drops the rest of a partly delivered frame.
void UniformConverter::restart() noexcept {
    pos_ = 0.0;
    primed_ = false;
    ended_ = false;
    out_index_ = channels_;
}

Mixer::Mixer(std::uint16_t channels, std::uint32_t rate)
    : channels_(std::max<std::uint16_t>(channels, 1)), rate_(std::max<std::uint32_t>(rate, 1)) {}

void Mixer::add(std::unique_ptr<Source> source) {
    const std::size_t n = count_.load(std::memory_order_relaxed);
    if (n == kMaxSources) return;
    sources_[n] = std::make_unique<UniformConverter>(std::move(source), channels_, rate_);
    // The release store comes after the slot is filled and pairs with the acquire load in render,
    // so the audio thread cannot see the new count before the finished converter.
    count_.store(n + 1, std::memory_order_release);
}

void Mixer::render(float* out, std::size_t frames) noexcept {
    std::fill(out, out + frames * channels_, 0.0f);
    const std::size_t n = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) sources_[i]->render_add(out, frames);
}

}  // namespace corvane_lib::player
