#include "player/control.hpp"

#include <algorithm>
#include <cmath>

namespace corvane_lib::player {

std::uint32_t ramp_frames(std::uint32_t rate) {
    const double n = std::round(kRampSeconds * static_cast<double>(rate));
    return n < 1.0 ? 1u : static_cast<std::uint32_t>(n);
}

LaneControl::LaneControl()
    : epoch(std::chrono::steady_clock::now()), device_error(std::make_shared<std::atomic<bool>>(false)) {}

void reset_transport(LaneControl& lanes, bool has_a, bool has_b) {
    lanes.playing = false;
    lanes.looping = false;
    lanes.frame = 0;
    // Loop off travels as a request too: a request the audio thread took just before this reset
    // may still be storing its own loop setting.
    lanes.cue_request = pack_cue({std::nullopt, false, std::nullopt});
    lanes.has_a = has_a;
    lanes.has_b = has_b;
    lanes.selected = (has_a && !has_b) ? 0 : 1;
}

namespace {

/// Builds the slots (engine thread) and swaps the entry into the mailbox; an entry the audio
/// thread never took is freed here.
const PendingEntry* store_entry(PendingLanes& pending, std::optional<LaneBuffer>&& a, std::optional<LaneBuffer>&& b,
                                std::uint64_t at_frame, bool reset_gains) {
    auto entry = std::make_unique<PendingEntry>();
    if (a) entry->slots[0].emplace(std::move(*a), at_frame, pending.channels, pending.rate);
    if (b) entry->slots[1].emplace(std::move(*b), at_frame, pending.channels, pending.rate);
    entry->at_frame = at_frame;
    entry->reset_gains = reset_gains;
    PendingEntry* stored = entry.release();
    delete pending.entry.exchange(stored, std::memory_order_acq_rel);
    return stored;
}

}  // namespace

const PendingEntry* install_pending(LaneControl& lanes, PendingLanes& pending, std::optional<LaneBuffer> a,
                                    std::optional<LaneBuffer> b, std::uint64_t at_frame) {
    if (at_frame == 0) {
        reset_transport(lanes, a.has_value(), b.has_value());
    } else {
        lanes.has_a = a.has_value();
        lanes.has_b = b.has_value();
    }
    return store_entry(pending, std::move(a), std::move(b), at_frame, at_frame == 0);
}

void install_keep_position(LaneControl& lanes, PendingLanes& pending, std::optional<LaneBuffer> a,
                           std::optional<LaneBuffer> b) {
    lanes.has_a = a.has_value();
    lanes.has_b = b.has_value();
    store_entry(pending, std::move(a), std::move(b), lanes.frame.load(), false);
}

namespace {
constexpr std::uint64_t kHasLane = 1, kLaneB = 2, kHasLoop = 4, kLoopOn = 8, kHasFrame = 16;
constexpr int kFrameShift = 5;

bool lane_present(const LaneControl& lanes, std::uint64_t lane) {
    return lane <= 1 && (lane == 0 ? lanes.has_a.load() : lanes.has_b.load());
}
}  // namespace

std::uint64_t pack_cue(const TransportCue& cue) {
    std::uint64_t w = 0;
    if (cue.lane) w |= kHasLane | (*cue.lane != 0 ? kLaneB : 0);
    if (cue.loop) w |= kHasLoop | (*cue.loop ? kLoopOn : 0);
    if (cue.frame) w |= kHasFrame | (std::min(*cue.frame, kMaxCueFrame) << kFrameShift);
    return w;
}

TransportCue unpack_cue(std::uint64_t w) {
    TransportCue cue;
    if (w & kHasLane) cue.lane = (w & kLaneB) ? 1 : 0;
    if (w & kHasLoop) cue.loop = (w & kLoopOn) != 0;
    if (w & kHasFrame) cue.frame = w >> kFrameShift;
    return cue;
}

void post_cue(LaneControl& lanes, const TransportCue& cue) {
    // Only the engine thread posts and the audio thread only takes the whole word, so the merge
    // either lands on the request still waiting or, once that was taken, stands alone.
    std::uint64_t old = lanes.cue_request.load();
    for (;;) {
        TransportCue merged = old == kNoRequest ? TransportCue{} : unpack_cue(old);
        if (cue.lane) merged.lane = cue.lane;
        if (cue.loop) merged.loop = cue.loop;
        if (cue.frame) merged.frame = cue.frame;
        if (lanes.cue_request.compare_exchange_weak(old, pack_cue(merged))) return;
    }
}

void set_active_lane(LaneControl& lanes, std::uint64_t lane) {
    if (lane == lanes.selected.load() || !lane_present(lanes, lane)) return;
    lanes.selected = lane;
    post_cue(lanes, {lane, std::nullopt, std::nullopt});
}

void cue_transport(LaneControl& lanes, std::optional<std::uint64_t> lane, std::optional<bool> loop,
                   std::optional<std::uint64_t> frame) {
    TransportCue cue{std::nullopt, loop, frame};
    if (lane && lane_present(lanes, *lane)) {
        lanes.selected = *lane;
        cue.lane = *lane;  // also when already selected: the position goes with the lane
    }
    if (frame) lanes.frame = std::min(*frame, kMaxCueFrame);
    if (cue.lane || cue.loop || cue.frame) post_cue(lanes, cue);
}

}  // namespace corvane_lib::player
