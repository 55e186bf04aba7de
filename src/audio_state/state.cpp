#include "audio_state/state.hpp"

#include <chrono>

namespace corvane_lib::audio_state {

std::shared_ptr<AudioState> AudioState::create() {
    auto s = std::make_shared<AudioState>();
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    s->next_render_id_ = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    return s;
}

void AudioState::clear() {
    RenderRecord empty;  // built outside the lock; the old record is released after it
    std::lock_guard lock(record_mutex_);
    std::swap(record_, empty);
}

std::uint64_t AudioState::begin_render(RenderSource source, std::string display_name, std::uint32_t sample_rate,
                                       std::uint16_t channels) {
    std::uint64_t id;
    {
        std::lock_guard lock(id_mutex_);
        id = next_render_id_++;
    }
    std::lock_guard lock(record_mutex_);
    record_.render_id = id;
    record_.source = std::move(source);
    record_.display_name = std::move(display_name);
    record_.sample_rate = sample_rate;
    record_.channels = channels;
    record_.exported.reset();
    record_.artifact_path.reset();
    return id;
}

void AudioState::set_artifact_path(std::string path) {
    std::lock_guard lock(record_mutex_);
    record_.artifact_path = std::move(path);
}

void AudioState::set_exported_path(std::string path) {
    std::uint64_t id;
    {
        std::lock_guard lock(record_mutex_);
        id = record_.render_id;
    }
    std::lock_guard lock(record_mutex_);
    record_.exported = std::make_pair(std::move(path), id);
}

std::optional<RenderRecord> AudioState::snapshot() const {
    std::lock_guard lock(record_mutex_);
    if (record_.render_id == 0) return std::nullopt;
    return record_;
}

}  // namespace corvane_lib::audio_state
