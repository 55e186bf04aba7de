#pragma once
// Registers the engine supervisor's commands: the request relay, the boot status and cancel.
#include "shell/command_table.hpp"

namespace corvane_lib::sidecar {

void register_sidecar_commands(corvane_shell::CommandTable& table);

}  // namespace corvane_lib::sidecar
