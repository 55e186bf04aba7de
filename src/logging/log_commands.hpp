#pragma once
// Registers `read_log_tail`.
#include "shell/command_table.hpp"

namespace corvane_lib::logging {

void register_log_commands(corvane_shell::CommandTable& table);

}  // namespace corvane_lib::logging
