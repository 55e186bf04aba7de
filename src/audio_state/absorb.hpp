#pragma once
// Taking the master's samples out of an engine result before it reaches the page.
#include "audio_state/state.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

#include <filesystem>

namespace corvane_lib::audio_state {

/// Fills the master store and the render record from the `data` of a `result` event that has
/// `audio_b64` or `streaming_render`, and returns `data` without `audio_b64` (the value to
/// forward to the page). Never fails; a non-object comes back unchanged.
///
/// - Usable audio: `audio_b64` is canonical base64 of little-endian 32-bit floats (a byte count
///   that is a multiple of 4), and `sample_rate`, `channels` and `frames` are non-negative JSON
///   integers; rate and channels are taken modulo 2^32 and 2^16, and a result where either comes
///   out 0 is not usable. The samples go into `store` and a buffer render begins.
/// - `output_path` a string: a disk render begins (after the buffer render, so it takes the next
///   id), with the audio's rate and channels or, without usable audio, the integers given
///   (default 44100 and 2). Its artifact path is recorded, as given, only when its canonical
///   path lies component-wise inside the canonical `artifact_dir` (nullptr: not resolvable).
/// - The display name is `file` when it is a string, else "master".
corvane_shell::Json absorb_result_audio_into(AudioBufferState& store, AudioState& record,
                                             const std::filesystem::path* artifact_dir, corvane_shell::Json data);

/// absorb_result_audio_into with the app's master store, render record and artifact folder (the
/// application-data folder, then "artifacts"). The engine's output reader passes every `result`
/// whose `data` has `audio_b64` or `streaming_render` through this and forwards what it returns.
corvane_shell::Json absorb_result_audio(const corvane_shell::App& app, corvane_shell::Json data);

}  // namespace corvane_lib::audio_state
