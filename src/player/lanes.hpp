#pragma once
// The audio half of the A/B player: an endless source that plays lane A or lane B of the shared
// LaneControl, crossfades 15 ms on a switch, applies installs, seeks and switches at frame
// boundaries, loops or stops at the end of the lane and counts the frames it plays.
//
// Everything here but the mailboxes of LaneControl/PendingLanes is touched only by the audio
// thread of its stream. Replaced slot pairs travel back to the engine thread to be freed there.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "player/control.hpp"
#include "player/lane_buffer.hpp"
#include "player/mixer.hpp"

namespace corvane_lib::player::lanes {

/// A share of a lane's samples read from `index` on; yields nothing past the end.
struct LaneCursor {
  std::shared_ptr<const std::vector<float>> samples;
  std::size_t index = 0;
  std::uint32_t rate = 1;     ///< lane rate, at least 1
  std::uint16_t channels = 1; ///< lane channels, at least 1

  std::optional<float> next() {
    if (!samples || index >= samples->size()) return std::nullopt;
    return (*samples)[index++];
  }
};

/// The playing source of one lane: read in place (direct) or through the mixer's converter.
using SlotSource = std::variant<LaneCursor, std::unique_ptr<UniformConverter>>;

struct LaneSlot {
  LaneBuffer buffer;
  SlotSource source;
  std::optional<float> next();
};

/// The source of a slot for `buffer` positioned at stream frame `frame` of a stream with
/// `channels` channels at `rate` Hz: direct when the lane has the stream's shape, else converted
/// (with a warning line when the rates differ).
SlotSource source_at(const LaneBuffer& buffer, std::uint64_t frame, std::uint16_t channels, std::uint32_t rate);

using SlotPair = std::pair<std::optional<LaneSlot>, std::optional<LaneSlot>>;

/// The retired-slot channel: the audio thread sends replaced pairs, the engine thread receives
/// and frees them. Sending fails once the receiver is gone.
class RetiredSlots {
public:
  bool send(SlotPair&& pair);
  /// The next pair without waiting.
  std::optional<SlotPair> try_recv();
  void close_receiver();

private:
  std::mutex mutex_;
  std::deque<SlotPair> queue_;
  bool receiver_gone_ = false;
};

class LanesSource final : public Source {
public:
  LanesSource(std::shared_ptr<RetiredSlots> retired_tx, std::shared_ptr<LaneControl> lanes,
              std::shared_ptr<PendingLanes> pending, std::uint32_t rate, std::uint16_t channels);

  std::uint16_t channels() const override { return channels_; }
  std::uint32_t rate() const override { return rate_; }
  /// Always a sample: silence when nothing plays.
  std::optional<float> next() override;
  std::string type_name() const override { return "corvane_lib::player::lanes::LanesSource"; }

  /// One frame step: (L, R).
  std::pair<float, float> pull_frame();

private:
  void apply_pending();
  void take_switch();
  void take_seek();

  std::optional<std::size_t> fade_slot_;
  std::shared_ptr<RetiredSlots> retired_tx_;
  std::shared_ptr<LaneControl> lanes_;
  std::shared_ptr<PendingLanes> pending_;
  std::optional<LaneSlot> slots_[2];
  std::uint32_t rate_;
  float stashed_right_ = 0.0f;
  std::uint16_t channels_;
  bool stash_valid_ = false;
  unsigned silent_left_ = 0; ///< silent samples still owed for channels beyond the second
};

} // namespace corvane_lib::player::lanes
