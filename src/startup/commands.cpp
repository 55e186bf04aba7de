#include "startup/commands.hpp"

#include "commands/export_commands.hpp"
#include "commands/file_commands.hpp"
#include "commands/player_commands.hpp"
#include "logging/log_commands.hpp"
#include "sidecar/sidecar_commands.hpp"
#include "soundcloud/soundcloud_commands.hpp"

namespace corvane_lib {

const corvane_shell::CommandTable& command_table() {
    static const corvane_shell::CommandTable table = [] {
        corvane_shell::CommandTable t;
        commands::register_file_commands(t);
        logging::register_log_commands(t);
        commands::register_export_commands(t);
        sidecar::register_sidecar_commands(t);
        soundcloud::register_soundcloud_commands(t);
        commands::register_player_commands(t);
        return t;
    }();
    return table;
}

bool dispatch_command(corvane_shell::App& app, corvane_shell::CommandCall&& call) {
    return command_table().dispatch(app, std::move(call));
}

}  // namespace corvane_lib
