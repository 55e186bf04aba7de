#include "player/lanes.hpp"

#include <algorithm>
#include <cstdio>

namespace corvane_lib::player::lanes {
namespace {

/// A cursor as a mixer source, for the converted kind of slot.
class CursorSource final : public Source {
public:
  explicit CursorSource(LaneCursor cursor) : cursor_(std::move(cursor)) {}
  std::uint16_t channels() const override { return cursor_.channels; }
  std::uint32_t rate() const override { return cursor_.rate; }
  std::optional<float> next() override { return cursor_.next(); }

private:
  LaneCursor cursor_;
};

const char* lane_name(std::size_t i) { return i == 0 ? "A" : "B"; }

} // namespace

std::optional<float> LaneSlot::next() {
  if (auto* cursor = std::get_if<LaneCursor>(&source)) return cursor->next();
  return std::get<std::unique_ptr<UniformConverter>>(source)->next();
}

SlotSource source_at(const LaneBuffer& buffer, std::uint64_t frame, std::uint16_t channels, std::uint32_t rate) {
  // Lane frame = frame x lane rate / stream rate; with lanes at the stream rate, the frame itself.
  U128 lane_frame = 0;
  if (rate != 0) lane_frame = static_cast<U128>(frame) * buffer.sample_rate / rate;
  LaneCursor cursor;
  cursor.samples = buffer.samples;
  cursor.rate = std::max<std::uint32_t>(buffer.sample_rate, 1);
  cursor.channels = std::max<std::uint16_t>(buffer.channels, 1);
  U128 index = lane_frame * cursor.channels;
  const std::size_t size = buffer.samples ? buffer.samples->size() : 0;
  // A cursor beyond the end yields nothing: the lane ends at the next frame step.
  cursor.index = index >= size ? size : static_cast<std::size_t>(index);
  if (cursor.channels == channels && buffer.sample_rate == rate) return cursor;
  if (buffer.sample_rate != rate) {
    std::fprintf(stderr,
                 "[player] WARNING: LaneBuffer rate mismatch at build time: lane=%uHz stream=%uHz "
                 "(the resampler should have converted this lane)\n",
                 static_cast<unsigned>(buffer.sample_rate), static_cast<unsigned>(rate));
  }
  return std::make_unique<UniformConverter>(std::make_unique<CursorSource>(std::move(cursor)), channels, rate);
}

bool RetiredSlots::send(SlotPair&& pair) {
  std::lock_guard lock(mutex_);
  if (receiver_gone_) return false;
  queue_.push_back(std::move(pair));
  return true;
}

std::optional<SlotPair> RetiredSlots::try_recv() {
  std::optional<SlotPair> out;
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    out.emplace(std::move(queue_.front()));
    queue_.pop_front();
  }
  return out;
}

void RetiredSlots::close_receiver() {
  std::deque<SlotPair> dropped;
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  dropped.swap(queue_);
}

LanesSource::LanesSource(std::shared_ptr<RetiredSlots> retired_tx, std::shared_ptr<LaneControl> lanes,
                         std::shared_ptr<PendingLanes> pending, std::uint32_t rate, std::uint16_t channels)
    : retired_tx_(std::move(retired_tx)), lanes_(std::move(lanes)), pending_(std::move(pending)),
      rate_(std::max<std::uint32_t>(rate, 1)), channels_(std::max<std::uint16_t>(channels, 1)) {}

std::optional<float> LanesSource::next() {
  if (stash_valid_) {
    stash_valid_ = false;
    silent_left_ = channels_ > 2 ? channels_ - 2u : 0u;
    return stashed_right_;
  }
  if (silent_left_ > 0) {
    // Channels beyond the first two are silent, so that one step is one output frame.
    --silent_left_;
    return 0.0f;
  }
  apply_pending();
  take_switch();
  take_seek();
  auto [l, r] = pull_frame();
  if (channels_ >= 2) {
    stashed_right_ = r;
    stash_valid_ = true;
  }
  return l;
}

void LanesSource::apply_pending() {
  std::optional<PendingEntry> entry;
  {
    std::lock_guard lock(pending_->mutex);
    entry = std::move(pending_->entry);
    pending_->entry.reset();
  }
  if (!entry) return;
  std::fprintf(stderr, "[player] apply_pending: installing lanes, has_a=%s, has_b=%s, at_frame=%llu\n",
               entry->a ? "true" : "false", entry->b ? "true" : "false",
               static_cast<unsigned long long>(entry->at_frame));
  std::optional<LaneSlot> fresh[2];
  std::optional<LaneBuffer>* given[2] = {&entry->a, &entry->b};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!*given[i]) continue;
    const LaneBuffer& buf = **given[i];
    std::fprintf(stderr, "[player] lane %s: %zu frames, %uch, %uHz\n", lane_name(i), lane_frames(buf),
                 static_cast<unsigned>(buf.channels), static_cast<unsigned>(buf.sample_rate));
    fresh[i] = LaneSlot{buf, source_at(buf, entry->at_frame, channels_, rate_)};
  }
  SlotPair old{std::move(slots_[0]), std::move(slots_[1])};
  slots_[0] = std::move(fresh[0]);
  slots_[1] = std::move(fresh[1]);
  if (old.first || old.second) {
    // When the engine's end is gone, `old` is released here after all.
    retired_tx_->send(std::move(old));
  }
  fade_slot_.reset();
  lanes_->applied = lanes_->selected.load();
}

void LanesSource::take_switch() {
  std::uint64_t r = lanes_->switch_request.exchange(kNoRequest);
  if (r > 1 || !slots_[r]) return;
  auto& slot = *slots_[r];
  slot.source = source_at(slot.buffer, lanes_->frame.load(), channels_, rate_);
  std::uint64_t applied = lanes_->applied.load();
  if (applied != r && applied <= 1 && slots_[applied]) fade_slot_ = static_cast<std::size_t>(applied);
  lanes_->applied = r;
}

void LanesSource::take_seek() {
  std::uint64_t s = lanes_->seek_request.exchange(kNoRequest);
  if (s == kNoRequest) return;
  std::uint64_t a = lanes_->applied.load();
  if (a > 1 || !slots_[a]) return;
  auto& slot = *slots_[a];
  slot.source = source_at(slot.buffer, s, channels_, rate_);
}

std::pair<float, float> LanesSource::pull_frame() {
  // Bounded: a loop restart of a lane that cannot deliver one frame from its start ends the step.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!lanes_->playing.load()) return {0.0f, 0.0f};
    const std::uint64_t a = lanes_->applied.load();
    if (a > 1 || !slots_[a]) {
      lanes_->playing = false;
      lanes_->frame = 0;
      std::fprintf(stderr, "[player] pull_frame: slot[%llu] is None, pausing\n", static_cast<unsigned long long>(a));
      return {0.0f, 0.0f};
    }
    const std::uint64_t now = lanes_->now_ns();
    GainRamp ramps[2];
    {
      std::lock_guard lock(lanes_->ramps_mutex);
      ramps[0] = lanes_->ramps[0];
      ramps[1] = lanes_->ramps[1];
    }
    const std::uint64_t f0 = lanes_->frame.load();
    if (f0 < 4) {
      std::fprintf(stderr, "[player] pull_frame #%llu: applied=%llu, slot_a=%s, slot_b=%s\n",
                   static_cast<unsigned long long>(f0), static_cast<unsigned long long>(a),
                   slots_[0] ? "true" : "false", slots_[1] ? "true" : "false");
    }
    const std::size_t n = std::min<std::size_t>(channels_, 2);
    float left = 0.0f, right = 0.0f;
    bool ended = false;
    std::optional<std::size_t> order[2] = {static_cast<std::size_t>(a), fade_slot_};
    for (const auto& xo : order) {
      if (!xo) continue;
      const std::size_t x = *xo;
      const bool is_fade = x != a;
      const float g = ramps[x].gain_at(now);
      if (g <= 0.0f) {
        if (is_fade && ramps[x].finished_at(now)) fade_slot_.reset();
        continue;
      }
      if (!slots_[x]) continue;
      auto s0 = slots_[x]->next();
      std::optional<float> s1 = 0.0f;
      if (s0 && n == 2) s1 = slots_[x]->next();
      // A slot yields the stream's channel count per frame; channels beyond the second are
      // read past, so that one step stays one frame.
      bool whole = s0 && s1;
      for (std::size_t k = n; whole && k < channels_; ++k) whole = slots_[x]->next().has_value();
      if (!whole) {
        if (!is_fade) {
          ended = true;
          break;
        }
        continue; // the fading lane ran out: not mixed, stays the fading lane
      }
      if (channels_ >= 2) {
        left += *s0 * g;
        right += *s1 * g;
      } else {
        left += (*s0 + *s1) * 0.5f * g;
      }
      if (!is_fade) lanes_->frame.fetch_add(1);
      if (is_fade && ramps[x].finished_at(now)) fade_slot_.reset();
    }
    if (ended) {
      auto& slot = *slots_[a];
      slot.source = source_at(slot.buffer, 0, channels_, rate_);
      lanes_->frame = 0;
      if (lanes_->looping.load()) continue; // gapless: the first frame follows the last
      lanes_->playing = false;
      return {0.0f, 0.0f};
    }
    if (f0 < 4) {
      std::fprintf(stderr, "[player] pull_frame #%llu out: L=%.6f R=%.6f gain_a=%.2f gain_b=%.2f\n",
                   static_cast<unsigned long long>(f0), static_cast<double>(left), static_cast<double>(right),
                   static_cast<double>(ramps[0].gain_at(now)), static_cast<double>(ramps[1].gain_at(now)));
    }
    return {left, right};
  }
  return {0.0f, 0.0f};
}

} // namespace corvane_lib::player::lanes
