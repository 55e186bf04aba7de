#include "player/control.hpp"

#include <algorithm>

namespace corvane_lib::player {

float GainRamp::gain_at(std::uint64_t now) const {
  if (start == 0 || now <= start) return to;
  float t = std::min(static_cast<float>(now - start) / static_cast<float>(kRampNanos), 1.0f);
  return from + (to - from) * t;
}

LaneControl::LaneControl() : LaneControl(Clock{}) {}

LaneControl::LaneControl(Clock clock)
    : epoch(std::chrono::steady_clock::now()), device_error(std::make_shared<std::atomic<bool>>(false)),
      clock_(std::move(clock)) {
  if (!clock_) {
    auto start = epoch;
    clock_ = [start] {
      auto d = std::chrono::steady_clock::now() - start;
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    };
  }
}

void reset_transport(LaneControl& lanes, bool has_a, bool has_b) {
  lanes.playing = false;
  lanes.looping = false;
  lanes.frame = 0;
  lanes.seek_request = kNoRequest;
  lanes.switch_request = kNoRequest;
  lanes.has_a = has_a;
  lanes.has_b = has_b;
  std::uint64_t selected = (has_a && !has_b) ? 0 : 1;
  lanes.selected = selected;
  std::lock_guard lock(lanes.ramps_mutex);
  for (std::uint64_t i = 0; i < 2; ++i) {
    float g = i == selected ? 1.0f : 0.0f;
    lanes.ramps[i] = GainRamp{0, g, g};
  }
}

void install_pending(LaneControl& lanes, PendingLanes& pending, std::optional<LaneBuffer> a,
                     std::optional<LaneBuffer> b, std::uint64_t at_frame) {
  if (at_frame == 0) {
    reset_transport(lanes, a.has_value(), b.has_value());
  } else {
    lanes.has_a = a.has_value();
    lanes.has_b = b.has_value();
  }
  std::optional<PendingEntry> replaced;
  {
    std::lock_guard lock(pending.mutex);
    replaced = std::move(pending.entry);
    pending.entry = PendingEntry{std::move(a), std::move(b), at_frame};
  }
  // `replaced` (an entry the audio thread never took) is released here, outside the lock.
}

void install_keep_position(LaneControl& lanes, PendingLanes& pending, std::optional<LaneBuffer> a,
                           std::optional<LaneBuffer> b) {
  lanes.has_a = a.has_value();
  lanes.has_b = b.has_value();
  std::optional<PendingEntry> replaced;
  {
    std::lock_guard lock(pending.mutex);
    replaced = std::move(pending.entry);
    pending.entry = PendingEntry{std::move(a), std::move(b), lanes.frame.load()};
  }
}

void set_active_lane(LaneControl& lanes, std::uint64_t lane) {
  if (lane > 1 || lane == lanes.selected.load()) return;
  if (lane == 0 ? !lanes.has_a.load() : !lanes.has_b.load()) return;
  std::uint64_t now = lanes.now_ns();
  {
    std::lock_guard lock(lanes.ramps_mutex);
    for (std::uint64_t i = 0; i < 2; ++i) {
      float current = lanes.ramps[i].gain_at(now);
      lanes.ramps[i] = GainRamp{now, current, i == lane ? 1.0f : 0.0f};
    }
  }
  lanes.selected = lane;
  lanes.switch_request = lane;
}

} // namespace corvane_lib::player
