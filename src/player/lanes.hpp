#pragma once
// The audio half of the A/B player: an endless source that plays lane A or lane B of the shared
// LaneControl, crossfades for 15 ms of frames on a switch, applies installs and transport
// requests (switches, seeks, loop changes) at block boundaries, loops or stops at the end of the
// lane and counts the frames it plays.
//
// Real-time safe: the render path takes no lock, allocates and frees nothing, makes no system
// call and prints nothing. Commands arrive through atomics and the pending-lanes mailbox; replaced
// slots go back to the engine thread through a bounded ring, and so do diagnostics.
#include "player/control.hpp"
#include "player/diagnostics.hpp"
#include "player/lane_buffer.hpp"
#include "player/lane_slot.hpp"
#include "player/mixer.hpp"
#include "player/ring.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane_lib::player::lanes {

/// Taken install entries, carrying the slots they replaced, on their way to the engine thread
/// (which frees them). Whatever is still queued when the ring goes is freed with it.
class RetiredSlots {
public:
    ~RetiredSlots();
    /// Audio thread: false when full (the caller keeps the entry and tries again later).
    bool send(PendingEntry* entry) noexcept { return ring_.push(std::move(entry)); }
    bool has_room() const noexcept { return ring_.has_room(); }
    /// Engine thread: frees every queued entry; true when `watched` was among them.
    bool free_all(const PendingEntry* watched = nullptr);

private:
    SpscRing<PendingEntry*, 64> ring_;
};

class LanesSource final : public Source {
public:
    LanesSource(std::shared_ptr<RetiredSlots> retired_tx, std::shared_ptr<LaneControl> lanes,
                std::shared_ptr<PendingLanes> pending, std::shared_ptr<DiagnosticRing> diagnostics, std::uint32_t rate,
                std::uint16_t channels);

    std::uint16_t channels() const override { return channels_; }
    std::uint32_t rate() const override { return rate_; }
    /// Always a sample: silence when nothing plays. Each frame's first sample is a block boundary.
    std::optional<float> next() override;
    /// Adds `frames` frames: one block boundary, then the frames (audio thread).
    void render_add(float* out, std::size_t frames) noexcept override;
    std::string type_name() const override { return "corvane_lib::player::lanes::LanesSource"; }

private:
    void apply_pending() noexcept;
    /// Takes the transport request: loop setting, lane switch and position at once. `frame` is
    /// where a switched-to lane restarts when the request names no frame.
    void take_cue(std::uint64_t frame) noexcept;
    /// Restarts lane `r` at `frame` and crossfades to it from the applied lane.
    void switch_to(std::uint64_t r, std::uint64_t frame) noexcept;
    /// One frame step into (left, right); false when the transport stopped at this step.
    bool step(std::uint64_t& frame, float& left, float& right) noexcept;
    void stop(std::uint64_t& frame) noexcept;
    void post(const Diagnostic& d) noexcept { diagnostics_->post(d); }

    std::shared_ptr<RetiredSlots> retired_tx_;
    std::shared_ptr<LaneControl> lanes_;
    std::shared_ptr<PendingLanes> pending_;
    std::shared_ptr<DiagnosticRing> diagnostics_;
    std::optional<LaneSlot> slots_[2];
    int fade_slot_ = -1;  ///< the previously applied lane while it ramps down; -1 none
    std::uint32_t rate_;
    std::uint16_t channels_;
    std::uint32_t ramp_total_;  ///< frames of one crossfade
    std::uint32_t ramp_done_;   ///< frames of the current crossfade rendered
    float gain_[2] = {0.0f, 1.0f};
    float ramp_from_[2] = {0.0f, 1.0f};
    float ramp_to_[2] = {0.0f, 1.0f};
    std::vector<float> frame_buf_;  ///< one frame for next()
    std::size_t frame_index_;
};

}  // namespace corvane_lib::player::lanes
