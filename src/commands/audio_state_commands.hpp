#pragma once
// The render record as the page sees it.
#include "audio_state/state.hpp"
#include "shell/json.hpp"

namespace corvane_lib::commands {

/// `AudioStateSnapshot`: render_id, display_name, sample_rate, channels, exported_path (only when
/// recorded for this same render), source_tag ("none", "buffer", "disk"), artifact_path. The
/// "none" reply when there is no current render.
corvane_shell::Json audio_state_snapshot(const audio_state::AudioState& state);

}  // namespace corvane_lib::commands
