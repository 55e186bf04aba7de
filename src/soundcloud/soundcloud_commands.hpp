#pragma once
// Registers the linked account's commands: the token store, the loopback sign-in listener, the
// token exchange and refresh, and the upload.
#include "shell/command_table.hpp"
#include "soundcloud/tokens.hpp"

namespace corvane_lib::soundcloud {

void register_soundcloud_commands(corvane_shell::CommandTable& table);

/// The `tokens` argument: an object with the four fields, or an array of them in field order.
SoundcloudTokens read_tokens(const corvane_shell::ArgReader& args, std::string_view key);

}  // namespace corvane_lib::soundcloud
