#pragma once
// Registers the exports of the in-memory master and the render record's two commands.
#include "shell/command_table.hpp"

namespace corvane_lib::commands {

void register_export_commands(corvane_shell::CommandTable& table);

}  // namespace corvane_lib::commands
