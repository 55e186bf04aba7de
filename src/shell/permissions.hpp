#pragma once
// The permission grant: which plugin commands the page may call.
#include "shell/context.hpp"
#include "shell/ipc.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_shell {

/// The commands a permission identifier allows, as "plugin:command" texts; empty when the
/// identifier is unknown. Default sets expand to their members.
std::vector<std::string> commands_for_permission(std::string_view permission);

/// Resolves capabilities into their allowed commands; the opener's URL scope is the default one.
ResolvedPermissions resolve_permissions(std::vector<Capability> capabilities);

/// True when `pattern` (with "*" matching any run of characters) matches all of `text`.
bool glob_match(std::string_view pattern, std::string_view text);

/// Nothing when the call may run, else the refusal text sent to the page.
std::optional<std::string> check_plugin_call(const ResolvedPermissions& perms, const CallOrigin& origin,
                                             std::string_view plugin, std::string_view command);

/// True when the URL matches one of the scope's patterns (scheme compared without case).
bool url_in_scope(const std::vector<std::string>& scope, std::string_view url);

}  // namespace corvane_shell
