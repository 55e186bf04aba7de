#pragma once
// Registers the file and folder commands, the crash report and the header-probe duration.
#include "shell/command_table.hpp"

namespace corvane_lib::commands {

void register_file_commands(corvane_shell::CommandTable& table);

}  // namespace corvane_lib::commands
