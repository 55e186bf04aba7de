#pragma once
// Exports of the in-memory master: WAV and AIFF at the user's path, and a 32-bit float WAV in a
// private temporary folder. Each answers the written path or throws CommandError. An export to
// the user's path is written to a hidden sibling and renamed over the path only once complete
// and flushed, so a failed or killed export never truncates an existing file.
#include "audio_state/state.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane_lib::commands {

/// WAV at `path`: bit depth 16, 24 (default) or 32 (float); dithered only at 16 bits when
/// `dither` is true or absent.
std::string export_mastered_wav(const audio_state::AudioBufferState& store, const std::string& path,
                                std::optional<std::uint16_t> bit_depth, std::optional<bool> dither);

/// "aiff" (exactly) writes an AIFF of 16 or 24 bits; every other format a WAV.
std::string export_mastered(const audio_state::AudioBufferState& store, const std::string& path,
                            std::optional<std::uint16_t> bit_depth, const std::optional<std::string>& format,
                            std::optional<bool> dither);

/// A 32-bit float WAV "corvane-export-{pid}.wav" in "corvane-{uid}" below `temp_root`, a folder
/// of this user's only (mode 0700, created when missing, never reached through a link).
std::string export_mastered_temp_wav(const audio_state::AudioBufferState& store,
                                     const std::filesystem::path& temp_root);

}  // namespace corvane_lib::commands
