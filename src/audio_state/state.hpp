#pragma once
// The master store (the latest master's samples) and the render record.
//
// Minimal form: the two states as start-up builds them; filling them from engine results and the
// render-record operations arrive with the supervisor.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane_lib::audio_state {

/// Decoded audio held in memory: shared, immutable, interleaved 32-bit float samples. Copying
/// copies the reference, never the samples.
struct LaneBuffer {
  std::shared_ptr<const std::vector<float>> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

/// The master store: one lock over an optional LaneBuffer, empty at start.
class AudioBufferState {
public:
  static constexpr std::string_view kTypeName = "corvane_lib::audio_state::AudioBufferState";

  void clear() {
    std::lock_guard lock(mutex_);
    buffer_.reset();
  }
  void set(LaneBuffer buffer) {
    std::lock_guard lock(mutex_);
    buffer_ = std::move(buffer);
  }
  std::optional<LaneBuffer> get() const {
    std::lock_guard lock(mutex_);
    return buffer_;
  }

private:
  mutable std::mutex mutex_;
  std::optional<LaneBuffer> buffer_;
};

struct RenderSourceBuffer { std::shared_ptr<const std::vector<float>> samples; };
struct RenderSourceDisk { std::string path; };
using RenderSource = std::variant<RenderSourceBuffer, RenderSourceDisk>;

struct RenderRecord {
  std::string display_name;
  RenderSource source = RenderSourceBuffer{std::make_shared<const std::vector<float>>()};
  std::optional<std::pair<std::string, std::uint64_t>> exported; ///< path and the render id it belongs to
  std::optional<std::string> artifact_path;
  std::uint64_t render_id = 0; ///< 0: no current render
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

/// The render record and the next render id, under two locks never held together.
class AudioState {
public:
  static constexpr std::string_view kTypeName = "corvane_lib::audio_state::AudioState";

  /// The empty record; the next render id is the current time in whole milliseconds since the epoch.
  static std::shared_ptr<AudioState> create() {
    auto s = std::make_shared<AudioState>();
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    s->next_render_id_ = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    return s;
  }

  /// Back to the empty record (a fresh empty sample array as its source); the id counter stays.
  void clear() {
    std::lock_guard lock(record_mutex_);
    record_ = RenderRecord{};
  }

  std::uint64_t next_render_id() const {
    std::lock_guard lock(id_mutex_);
    return next_render_id_;
  }

private:
  mutable std::mutex record_mutex_;
  RenderRecord record_;
  mutable std::mutex id_mutex_;
  std::uint64_t next_render_id_ = 0;
};

} // namespace corvane_lib::audio_state
