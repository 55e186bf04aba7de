#pragma once
// Registers the player's commands over the bodies in player/commands.hpp.
#include "player/records.hpp"
#include "shell/command_table.hpp"

namespace corvane_lib::commands {

void register_player_commands(corvane_shell::CommandTable& table);

/// The `mastered` argument: {"type":"memory"} or {"type":"path","path":text}.
player::MasteredSource read_mastered(const corvane_shell::ArgReader& args, std::string_view key);

}  // namespace corvane_lib::commands
