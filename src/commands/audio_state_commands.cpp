#include "commands/audio_state_commands.hpp"

#include "logging/log.hpp"
#include "platform/utf8.hpp"

namespace corvane_lib::commands {

corvane_shell::Json audio_state_snapshot(const audio_state::AudioState& state) {
    using corvane_shell::Json;
    auto snap = state.snapshot();
    if (!snap) {
        return Json{{"render_id", 0},           {"display_name", ""},   {"sample_rate", 0},        {"channels", 0},
                    {"exported_path", nullptr}, {"source_tag", "none"}, {"artifact_path", nullptr}};
    }
    Json exported = nullptr;
    if (snap->exported && snap->exported->second == snap->render_id)
        exported = platform::utf8_lossy(snap->exported->first);
    const char* tag = std::holds_alternative<audio_state::RenderSourceDisk>(snap->source) ? "disk" : "buffer";
    snap->source = audio_state::RenderSourceDisk{};  // the samples' reference goes at once
    Json artifact = nullptr;
    if (snap->artifact_path) artifact = *snap->artifact_path;
    return Json{{"render_id", snap->render_id},     {"display_name", snap->display_name},
                {"sample_rate", snap->sample_rate}, {"channels", snap->channels},
                {"exported_path", exported},        {"source_tag", tag},
                {"artifact_path", artifact}};
}

}  // namespace corvane_lib::commands
