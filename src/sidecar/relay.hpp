#pragma once
// The request relay: the page hands each engine request, already one JSON text, to
// `send_command`, which does the bookkeeping for jobs and writes it as one line to the engine's
// standard input. The answers come back as events (see readers.hpp).
#include "shell/app.hpp"
#include "sidecar/state.hpp"

#include <optional>
#include <string>

namespace corvane_lib::sidecar {

/// True for an object whose command name (`cmd`, or `method` only when there is no `cmd` at
/// all) is the text "master", "render", "analyze", "cleanup" or "measure".
bool is_job_command(const Json& request);

/// Writes `payload` and a line feed (unless it already ends in one) to the engine and calls
/// `done` once the whole line was taken or failed; returns at once (the engine's input has its
/// own writer, so an engine that does not read holds no caller). For a job it first sets
/// `busy`; for "master" and "render" it first empties the master store and the render record.
/// Failure texts: "sidecar not ready" (no engine input, or it was closed before the line went
/// out), the platform's I/O error (for instance "Broken pipe" for a dead engine), or a refusal
/// of a payload holding a line feed before its end (it would reach the engine as several
/// requests); a refused payload changes nothing. Lines go out in the order of the calls.
void send_command(corvane_shell::App& app, SidecarState& state, const std::string& payload, EngineInput::Done done);

/// The same, waiting for the outcome.
std::optional<std::string> send_command(corvane_shell::App& app, SidecarState& state, const std::string& payload);

/// The boot status as the page receives it.
Json get_boot_status(SidecarState& state);

}  // namespace corvane_lib::sidecar
