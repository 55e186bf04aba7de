#pragma once
// Start-up of the desktop program: plugins, managed states, setup hook, command handler, the
// application context built on its own thread, then the frontend's event loop.
#include "platform/build_info.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/frontend.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace corvane_lib {

using ContextBuilder = std::function<corvane_shell::AppContext(corvane_shell::AssetTable)>;

struct RunOptions {
    /// Builds the context on the context thread; a throw ends the process with status 101.
    ContextBuilder build_context;
    /// Plugins added after the five standard ones (test hooks), and the grants they need.
    std::vector<std::shared_ptr<corvane_shell::Plugin>> extra_plugins;
    std::vector<corvane_shell::Capability> extra_capabilities;
};

/// The compiled-in configuration, the asset table and the resolved permissions.
corvane_shell::AppContext build_app_context(corvane_shell::AssetTable assets);

/// Runs `build` with `assets` on a thread named for the context's creation with an 8 MiB stack
/// and joins it. Ends the process with status 101 when the thread cannot start ("unable to create
/// thread with 8MiB stack") or when `build` throws (one line on standard error).
corvane_shell::AppContext run_context_thread(const ContextBuilder& build, corvane_shell::AssetTable assets);

/// The setup hook: writes the start line to the log. Always succeeds.
void app_setup(corvane_shell::App& app);

/// The command handler: passes the call to the command table; false for a name not in it.
bool invoke_handler(corvane_shell::App& app, corvane_shell::CommandCall&& call);

/// Registers the managed states in their fixed order (starts the player's engine thread).
void register_states(corvane_shell::App& app);

/// Assembles and runs the app; returns when the event loop ends, with its exit status. A shell
/// that cannot run ends the process with status 101.
int run_app(corvane_shell::Frontend& frontend, corvane_shell::AssetTable assets, RunOptions options = {});

/// The program's entry: run_app, then exit status 0 (or the status the app asked for).
int desktop_main(corvane_shell::Frontend& frontend, corvane_shell::AssetTable assets, RunOptions options = {});

}  // namespace corvane_lib
