#pragma once
// The block shared by the command threads, the engine thread and the audio thread, and the four
// operations by which the engine thread hands work to the audio thread.
//
// Every field but the ramps is an independent atomic; the ramps sit under one short mutex. No
// cross-field ordering is relied upon.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "player/lane_buffer.hpp"

namespace corvane_lib::player {

/// The all-ones value that marks "no request" in the seek and switch mailboxes.
inline constexpr std::uint64_t kNoRequest = std::numeric_limits<std::uint64_t>::max();
/// A gain ramp lasts 15 ms.
inline constexpr std::uint64_t kRampNanos = 15'000'000;

/// A linear gain ramp; `start` in nanoseconds since the control's epoch, 0 = no ramp (steady at `to`).
struct GainRamp {
  std::uint64_t start = 0;
  float from = 0.0f;
  float to = 0.0f;
  /// `to` without a start or at/before it; else linear from `from` to `to` over 15 ms (32-bit float).
  float gain_at(std::uint64_t now) const;
  /// True when the ramp has no start or has run its 15 ms at `now`.
  bool finished_at(std::uint64_t now) const { return start == 0 || now >= start + kRampNanos; }
};

struct LaneControl {
  /// Nanoseconds since `epoch`; a replaceable clock so that tests can step time by hand.
  using Clock = std::function<std::uint64_t()>;

  LaneControl();
  explicit LaneControl(Clock clock);

  std::uint64_t now_ns() const { return clock_(); }

  const std::chrono::steady_clock::time_point epoch;
  const std::shared_ptr<std::atomic<bool>> device_error;
  std::atomic<std::uint64_t> selected{1};
  std::atomic<std::uint64_t> applied{1};
  std::atomic<std::uint64_t> frame{0};
  std::atomic<std::uint64_t> buffer_frames{0};
  std::atomic<std::uint64_t> stream_rate{0};
  std::atomic<std::uint64_t> seek_request{kNoRequest};
  std::atomic<std::uint64_t> switch_request{kNoRequest};
  std::mutex ramps_mutex;
  GainRamp ramps[2] = {GainRamp{0, 0.0f, 0.0f}, GainRamp{0, 1.0f, 1.0f}}; ///< under ramps_mutex
  std::atomic<bool> has_a{false};
  std::atomic<bool> has_b{false};
  std::atomic<bool> playing{false};
  std::atomic<bool> looping{false};

private:
  Clock clock_;
};

/// One install waiting for the audio thread: both lanes start at stream frame `at_frame`.
struct PendingEntry {
  std::optional<LaneBuffer> a;
  std::optional<LaneBuffer> b;
  std::uint64_t at_frame = 0;
};

/// One-entry mailbox per output stream: the engine thread stores (a newer entry replaces one not
/// yet taken), the audio thread takes at a frame boundary.
struct PendingLanes {
  std::mutex mutex;
  std::optional<PendingEntry> entry;
};

/// Stopped, loop off, frame 0, no requests; lane B selected when present or when neither lane is,
/// else lane A; steady ramps (selected 1.0, other 0.0).
void reset_transport(LaneControl& lanes, bool has_a, bool has_b);
/// Stores the lanes for the audio thread; at frame 0 the transport is reset too.
void install_pending(LaneControl& lanes, PendingLanes& pending, std::optional<LaneBuffer> a,
                     std::optional<LaneBuffer> b, std::uint64_t at_frame);
/// Stores the lanes at the current frame; playing, looping, selection and ramps stay.
void install_keep_position(LaneControl& lanes, PendingLanes& pending, std::optional<LaneBuffer> a,
                           std::optional<LaneBuffer> b);
/// Starts a 15 ms crossfade toward `lane` (0 = A, 1 = B); ignored for a lane above 1, the
/// selected lane, or an absent lane.
void set_active_lane(LaneControl& lanes, std::uint64_t lane);

} // namespace corvane_lib::player
