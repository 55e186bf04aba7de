#pragma once
// The master store (the latest master's samples) and the render record.
//
// Both are filled from engine results by absorb_result_audio (audio_state/absorb.hpp) and emptied
// by the request relay before a "master" or "render" request. Every lock is held only to copy or
// replace a few fields, never across I/O.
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

struct RenderSourceBuffer {
    std::shared_ptr<const std::vector<float>> samples;
};
struct RenderSourceDisk {
    std::string path;
};
using RenderSource = std::variant<RenderSourceBuffer, RenderSourceDisk>;

struct RenderRecord {
    std::string display_name;
    RenderSource source = RenderSourceBuffer{std::make_shared<const std::vector<float>>()};
    std::optional<std::pair<std::string, std::uint64_t>> exported;  ///< path and the render id it belongs to
    std::optional<std::string> artifact_path;
    std::uint64_t render_id = 0;  ///< 0: no current render
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

/// The render record and the next render id, under two locks never held together.
class AudioState {
public:
    static constexpr std::string_view kTypeName = "corvane_lib::audio_state::AudioState";

    /// The empty record; the next render id is the current time in whole milliseconds since the
    /// epoch (0 when the clock reads before the epoch).
    static std::shared_ptr<AudioState> create();

    /// Back to the empty record; the id counter is kept.
    void clear();
    /// Makes a new render current: takes the next id, sets source, name, rate and channels, and
    /// empties the export and artifact paths. Returns the new id.
    std::uint64_t begin_render(RenderSource source, std::string display_name, std::uint32_t sample_rate,
                               std::uint16_t channels);
    /// The current render's artifact file (the render id is not checked).
    void set_artifact_path(std::string path);
    /// Records an export of the current render, tagged with the id current at the first lock hold.
    void set_exported_path(std::string path);
    /// A copy of the record (samples shared, not copied); none when there is no current render.
    std::optional<RenderRecord> snapshot() const;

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

}  // namespace corvane_lib::audio_state
