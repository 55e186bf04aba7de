#pragma once
// The two readers of the engine's output. The stdout reader turns each line into a JSON value,
// acts on `result`, `error` and `ready`, checks the engine's version, reduces results that carry
// audio and forwards every value to the page on "sidecar://event"; at the end of the output it
// reaps the engine and decides between silence, one early restart and a crash report. The
// stderr reader copies the engine's diagnostics into the log and onto our own standard error.
// Every line counts as engine activity for the stall watchdog.
#include "shell/app.hpp"
#include "sidecar/process.hpp"
#include "sidecar/state.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane_lib::sidecar {

/// Nesting deeper than this makes an engine line malformed.
inline constexpr int kMaxLineDepth = 128;
/// A malformed line is quoted in messages up to this many bytes.
inline constexpr std::size_t kQuotedLineBytes = 256;

/// One line of the engine's standard output (the line feed already removed).
void handle_stdout_line(corvane_shell::App& app, SidecarState& state, std::string_view line);

enum class EndAction {
    Quiet,    ///< stopped, superseded, or already crashed or stalled: nothing reported
    Crashed,  ///< reported as "stdout closed"
    Respawn,  ///< died while booting for the first time: the caller starts the engine once more
};
/// The end of the engine's standard output, for the start numbered `generation`.
EndAction handle_stdout_end(corvane_shell::App& app, SidecarState& state, std::uint64_t generation);

/// One line of the engine's standard error.
void handle_stderr_line(corvane_shell::App& app, SidecarState& state, std::string_view line);

/// Starts both readers on threads of their own (each blocks on its pipe for the engine's life).
void start_readers(corvane_shell::AppHandle app, std::shared_ptr<SidecarState> state, Fd stdout_fd, Fd stderr_fd,
                   std::uint64_t generation);

// ---- helpers, exposed for tests ----

/// `text` without Unicode white space at either end (`text` is valid UTF-8).
std::string_view trim_white_space(std::string_view text);
/// `text` cut to at most kQuotedLineBytes on a character boundary, with "… (N bytes)" when cut.
std::string quote_line(std::string_view text);
/// True when no array or object in `text` nests deeper than `max_depth` (strings are skipped).
bool nesting_within(std::string_view text, int max_depth);
/// `value` with every object's members in ascending byte order of their keys, at every depth.
Json sorted_keys(Json value);

}  // namespace corvane_lib::sidecar
