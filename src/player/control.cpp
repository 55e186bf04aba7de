#include "player/control.hpp"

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
    lanes.seek_request = kNoRequest;
    lanes.switch_request = kNoRequest;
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

void set_active_lane(LaneControl& lanes, std::uint64_t lane) {
    if (lane > 1 || lane == lanes.selected.load()) return;
    if (lane == 0 ? !lanes.has_a.load() : !lanes.has_b.load()) return;
    lanes.selected = lane;
    lanes.switch_request = lane;
}

}  // namespace corvane_lib::player
