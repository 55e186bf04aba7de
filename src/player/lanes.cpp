#include "player/lanes.hpp"

#include <algorithm>

namespace corvane_lib::player::lanes {

RetiredSlots::~RetiredSlots() { free_all(); }

bool RetiredSlots::free_all(const PendingEntry* watched) {
    bool seen = false;
    PendingEntry* e = nullptr;
    while (ring_.pop(e)) {
        seen = seen || (watched != nullptr && e == watched);
        delete e;  // the last share of a sample buffer goes here, off the audio thread
    }
    return seen;
}

LanesSource::LanesSource(std::shared_ptr<RetiredSlots> retired_tx, std::shared_ptr<LaneControl> lanes,
                         std::shared_ptr<PendingLanes> pending, std::shared_ptr<DiagnosticRing> diagnostics,
                         std::uint32_t rate, std::uint16_t channels)
    : retired_tx_(std::move(retired_tx)),
      lanes_(std::move(lanes)),
      pending_(std::move(pending)),
      diagnostics_(std::move(diagnostics)),
      rate_(std::max<std::uint32_t>(rate, 1)),
      channels_(std::max<std::uint16_t>(channels, 1)),
      ramp_total_(ramp_frames(rate_)),
      ramp_done_(ramp_total_),
      frame_buf_(channels_),
      frame_index_(channels_) {}

std::optional<float> LanesSource::next() {
    if (frame_index_ >= frame_buf_.size()) {
        std::fill(frame_buf_.begin(), frame_buf_.end(), 0.0f);
        render_add(frame_buf_.data(), 1);
        frame_index_ = 0;
    }
    return frame_buf_[frame_index_++];
}

void LanesSource::apply_pending() noexcept {
    // The taken entry goes back with the replaced slots, so there must be room for it first.
    if (!retired_tx_->has_room() || !pending_->entry.load(std::memory_order_acquire)) return;
    PendingEntry* entry = pending_->entry.exchange(nullptr, std::memory_order_acq_rel);
    if (!entry) return;
    post({Diagnostic::Kind::ApplyPending,
          {entry->slots[0].has_value(), entry->slots[1].has_value(), entry->at_frame, 0},
          {}});
    for (std::uint64_t i = 0; i < 2; ++i) {
        if (!entry->slots[i]) continue;
        const LaneBuffer& buf = entry->slots[i]->buffer();
        post({Diagnostic::Kind::LaneShape, {i, lane_frames(buf), buf.channels, buf.sample_rate}, {}});
    }
    std::swap(slots_[0], entry->slots[0]);
    std::swap(slots_[1], entry->slots[1]);
    if (entry->reset_gains) {
        const auto sel = lanes_->selected.load();
        for (std::uint64_t i = 0; i < 2; ++i) gain_[i] = ramp_to_[i] = i == sel ? 1.0f : 0.0f;
        ramp_done_ = ramp_total_;
    }
    retired_tx_->send(std::move(entry));  // room was checked above; only this thread pushes
    fade_slot_ = -1;
    lanes_->applied = lanes_->selected.load();
}

void LanesSource::switch_to(std::uint64_t r, std::uint64_t frame) noexcept {
    slots_[r]->reposition(frame);
    const std::uint64_t applied = lanes_->applied.load();
    if (applied != r && applied <= 1 && slots_[applied]) fade_slot_ = static_cast<int>(applied);
    lanes_->applied = r;
    // The ramp starts from the gains reached so far, so a switch during a switch stays smooth.
    for (std::uint64_t i = 0; i < 2; ++i) {
        ramp_from_[i] = gain_[i];
        ramp_to_[i] = i == r ? 1.0f : 0.0f;
    }
    ramp_done_ = 0;
}

void LanesSource::take_cue(std::uint64_t frame) noexcept {
    // An install stored before the request must reach the slots first; it is taken at this
    // boundary unless the retired ring is full, and the request then waits with it.
    if (pending_->entry.load(std::memory_order_acquire)) return;
    const std::uint64_t word = lanes_->cue_request.exchange(kNoRequest);
    if (word == kNoRequest) return;
    const TransportCue cue = unpack_cue(word);
    if (cue.loop) lanes_->looping = *cue.loop;
    const std::uint64_t at = cue.frame.value_or(frame);
    // A lane whose slot is still empty is not switched to; a seek then moves the applied lane.
    if (cue.lane && *cue.lane <= 1 && slots_[*cue.lane]) {
        switch_to(*cue.lane, at);
    } else if (cue.frame) {
        const std::uint64_t a = lanes_->applied.load();
        if (a <= 1 && slots_[a]) slots_[a]->reposition(at);
    }
    if (cue.frame) lanes_->frame = at;
}

void LanesSource::stop(std::uint64_t& frame) noexcept {
    lanes_->playing = false;
    frame = 0;
}

bool LanesSource::step(std::uint64_t& frame, float& left, float& right) noexcept {
    const std::uint64_t a = lanes_->applied.load(std::memory_order_relaxed);
    if (a > 1 || !slots_[a]) {
        post({Diagnostic::Kind::SlotMissing, {a, 0, 0, 0}, {}});
        stop(frame);
        return false;
    }
    if (ramp_done_ < ramp_total_) {
        ++ramp_done_;
        const float t = static_cast<float>(ramp_done_) / static_cast<float>(ramp_total_);
        for (int i = 0; i < 2; ++i) gain_[i] = ramp_from_[i] + (ramp_to_[i] - ramp_from_[i]) * t;
    }
    const std::uint64_t f0 = frame;
    if (f0 < 4) post({Diagnostic::Kind::FrameIn, {f0, a, slots_[0].has_value(), slots_[1].has_value()}, {}});
    const bool mono = channels_ == 1;
    left = right = 0.0f;
    auto mix = [&](float s0, float s1, float g) {
        if (mono) {
            left += (s0 + s1) * 0.5f * g;
        } else {
            left += s0 * g;
            right += s1 * g;
        }
    };
    float s0 = 0.0f, s1 = 0.0f;
    if (gain_[a] > 0.0f) {
        if (!slots_[a]->read_frame(s0, s1)) {
            // End of the applied lane: rewind it; with loop the first frame follows the last at once.
            slots_[a]->reposition(0);
            frame = 0;
            if (!lanes_->looping.load(std::memory_order_relaxed)) {
                stop(frame);
                return false;
            }
            if (!slots_[a]->read_frame(s0, s1)) {
                post({Diagnostic::Kind::LaneEmpty, {a, 0, 0, 0}, {}});
                slots_[a]->reposition(0);
                stop(frame);
                return false;
            }
        }
        mix(s0, s1, gain_[a]);
        ++frame;
    }
    if (fade_slot_ >= 0 && static_cast<std::uint64_t>(fade_slot_) != a) {
        const auto f = static_cast<std::size_t>(fade_slot_);
        // A fading lane that ran out is simply not mixed.
        if (gain_[f] > 0.0f && slots_[f] && slots_[f]->read_frame(s0, s1)) mix(s0, s1, gain_[f]);
        if (ramp_done_ >= ramp_total_) fade_slot_ = -1;
    }
    if (f0 < 4) post({Diagnostic::Kind::FrameOut, {f0, 0, 0, 0}, {left, right, gain_[0], gain_[1]}});
    return true;
}

void LanesSource::render_add(float* out, std::size_t frames) noexcept {
    apply_pending();
    take_cue(lanes_->frame.load());
    if (!lanes_->playing.load()) return;
    // The frame counter is ours for the block; a seek or reset the engine stores meanwhile wins.
    std::uint64_t before = lanes_->frame.load();
    std::uint64_t frame = before;
    for (std::size_t k = 0; k < frames; ++k) {
        float left = 0.0f, right = 0.0f;
        if (!step(frame, left, right)) break;
        float* o = out + k * channels_;
        o[0] += left;
        if (channels_ >= 2) o[1] += right;
    }
    lanes_->frame.compare_exchange_strong(before, frame);
}

}  // namespace corvane_lib::player::lanes
