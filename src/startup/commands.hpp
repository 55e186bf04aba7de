#pragma once
// The desktop program's command table: every feature's commands, registered once.
#include "shell/command_table.hpp"

namespace corvane_lib {

/// The table, built on first use.
const corvane_shell::CommandTable& command_table();

/// Runs the command named by `call` (see CommandTable::dispatch); false for a name not in it.
bool dispatch_command(corvane_shell::App& app, corvane_shell::CommandCall&& call);

}  // namespace corvane_lib
