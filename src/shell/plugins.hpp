#pragma once
// The shell's plugins: opener, dialog, updater, process and os, plus the shell's own "app"
// services. Their toolkit work goes through the frontend's Platform.
#include "shell/app.hpp"

#include <memory>

namespace corvane_shell {

std::shared_ptr<Plugin> make_opener_plugin();
std::shared_ptr<Plugin> make_dialog_plugin();
/// Refuses every command with "the updater is not built yet" until updates are built.
std::shared_ptr<Plugin> make_updater_plugin();
std::shared_ptr<Plugin> make_process_plugin();
std::shared_ptr<Plugin> make_os_plugin();
/// The application's name, version and identifier.
std::shared_ptr<Plugin> make_app_plugin();

/// What the os plugin tells the page: arch, exe_extension, family, locale, os_type, platform,
/// version (never the host name). Placed in the page before its scripts run.
Json os_values();

}  // namespace corvane_shell
