#pragma once
// The backend command table: every command the page can call by name, how its arguments are
// read, whether it runs on the main thread (sync) or on the async runtime, and its body.
#include <string_view>
#include <vector>

#include "player/state.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "soundcloud/state.hpp"

namespace corvane_lib::commands {

/// Runs the command named by `call` and answers it (now, or later from a task); false, leaving
/// the call unanswered, when the name is not in the table. Names match byte for byte.
bool dispatch_command(corvane_shell::App& app, corvane_shell::CommandCall&& call);

struct CommandInfo {
  std::string_view name;
  bool async; ///< runs as a task on the async runtime
};
/// The table's names in table order.
const std::vector<CommandInfo>& command_table();

/// The `mastered` argument: {"type":"memory"} or {"type":"path","path":text}.
player::MasteredSource read_mastered(const corvane_shell::ArgReader& args, std::string_view key);
/// The `tokens` argument: an object with the four fields, or an array of them in field order.
soundcloud::SoundcloudTokens read_tokens(const corvane_shell::ArgReader& args, std::string_view key);

} // namespace corvane_lib::commands
