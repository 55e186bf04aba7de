/*
 * Expands permission identifiers into "plugin:command" texts and judges plugin calls and URLs
 * against them. resolve_permissions comes first: it builds one command list per capability, and
 * check_plugin_call later reads both vectors with the same index, so their order must stay in
 * step. glob_match serves both checks, for window labels and for URL patterns. A call that no
 * single capability covers is refused.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace corvane_shell {
namespace {

// Plugin permission sets and what they allow. The core sets cover the shell's own page
// services (the application's name and version; events need no native command).
const std::map<std::string, std::vector<std::string>, std::less<>>& permission_table() {
    // An identifier listed without commands still needs its entry: otherwise
    // "opener:allow-default-urls" would reach the generic rule below and grant
    // "opener:default_urls". The std::less<> comparator lets find() take a string_view without
    // building a string.
    static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
        {"core:app:default", {"app:version", "app:name", "app:identifier"}},
        {"core:path:default", {}},
        {"core:event:default", {}},
        {"core:window:default", {}},
        {"core:webview:default", {}},
        {"core:image:default", {}},
        {"core:resources:default", {}},
        {"core:menu:default", {}},
        {"core:tray:default", {}},
        {"dialog:allow-message", {"dialog:message"}},
        {"dialog:allow-open", {"dialog:open"}},
        {"dialog:allow-save", {"dialog:save"}},
        {"dialog:default", {"dialog:message", "dialog:save", "dialog:open"}},
        {"opener:allow-open-url", {"opener:open_url"}},
        {"opener:allow-reveal-item-in-dir", {"opener:reveal_item_in_dir"}},
        {"opener:allow-default-urls", {}},
        {"opener:default", {"opener:open_url", "opener:reveal_item_in_dir"}},
        {"os:allow-arch", {"os:arch"}},
        {"os:allow-exe-extension", {"os:exe_extension"}},
        {"os:allow-family", {"os:family"}},
        {"os:allow-locale", {"os:locale"}},
        {"os:allow-os-type", {"os:os_type"}},
        {"os:allow-platform", {"os:platform"}},
        {"os:allow-version", {"os:version"}},
        {"os:allow-hostname", {"os:hostname"}},
        {"os:default",
         {"os:arch", "os:exe_extension", "os:family", "os:locale", "os:os_type", "os:platform", "os:version"}},
        {"process:allow-restart", {"process:restart"}},
        {"process:allow-exit", {"process:exit"}},
        {"updater:allow-check", {"updater:check"}},
        {"updater:allow-download", {"updater:download"}},
        {"updater:allow-install", {"updater:install"}},
        {"updater:allow-download-and-install", {"updater:download_and_install"}},
        {"updater:default", {"updater:check", "updater:download", "updater:install", "updater:download_and_install"}},
    };
    return table;
}

}  // namespace

std::vector<std::string> commands_for_permission(std::string_view permission) {
    const auto& t = permission_table();
    auto it = t.find(permission);
    if (it != t.end()) return it->second;
    // "<plugin>:allow-<command>" for plugins the table does not know (e.g. a test plugin).
    auto colon = permission.find(':');
    // The 7 skips the colon and "allow-", so "demo:allow-do-it" becomes "demo:do_it". The first
    // colon decides: an unlisted "core:x:allow-y" has "x:allow-y" after it and grants nothing.
    if (colon != std::string_view::npos && permission.substr(colon + 1).starts_with("allow-")) {
        std::string cmd(permission.substr(colon + 7));
        std::replace(cmd.begin(), cmd.end(), '-', '_');
        return {std::string(permission.substr(0, colon)) + ":" + cmd};
    }
    return {};
}

ResolvedPermissions resolve_permissions(std::vector<Capability> capabilities) {
    ResolvedPermissions out;
    for (const auto& cap : capabilities) {
        std::vector<std::string> cmds;
        // Overlapping permissions such as "os:default" and "os:allow-arch" leave a single
        // "os:arch". Moving the texts leaves the table intact because commands_for_permission
        // returns a copy.
        for (const auto& p : cap.permissions)
            for (auto& c : commands_for_permission(p))
                if (std::find(cmds.begin(), cmds.end(), c) == cmds.end()) cmds.push_back(std::move(c));
        // Pushed even when empty, or the following capabilities would be paired with the wrong
        // lists.
        out.allowed_commands.push_back(std::move(cmds));
    }
    // Moved after the loop, which still reads the capabilities.
    out.capabilities = std::move(capabilities);
    out.opener_url_scope = {"http://*", "https://*", "mailto:*", "tel:*"};
    return out;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point per star.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // Tested before the literal comparison, so a "*" in the pattern stays a wildcard even when
        // the text has a "*" at that place.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // The last star takes one more character and matching resumes behind it. With "a*bc"
            // and "abbc", the star first matches nothing, "c" fails against the second "b", and
            // the retry with the star holding "b" succeeds.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::optional<std::string> check_plugin_call(const ResolvedPermissions& perms, const CallOrigin& origin,
                                             std::string_view plugin, std::string_view command) {
    const std::string wanted = std::string(plugin) + ":" + std::string(command);
    for (std::size_t i = 0; i < perms.capabilities.size(); ++i) {
        const auto& cap = perms.capabilities[i];
        // A local capability serves local origins alone; one that is not local serves both kinds.
        if (cap.local && !origin.local) continue;
        bool window_ok = std::any_of(cap.windows.begin(), cap.windows.end(),
                                     [&](const std::string& w) { return glob_match(w, origin.window_label); });
        // Window and command must be granted by the same capability; a window match in one does
        // not combine with a command in another.
        if (!window_ok) continue;
        const auto& cmds = perms.allowed_commands[i];
        if (std::find(cmds.begin(), cmds.end(), wanted) != cmds.end()) return std::nullopt;
    }
    return std::string(plugin) + "." + std::string(command) + " not allowed by the permission grant";
}

bool url_in_scope(const std::vector<std::string>& scope, std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string normal(url);
    for (std::size_t i = 0; i < colon; ++i)
        normal[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(normal[i])));
    // A URL with control characters or blanks is not a URL the page meant to open.
    if (std::any_of(normal.begin(), normal.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return false;
    return std::any_of(scope.begin(), scope.end(), [&](const std::string& p) { return glob_match(p, normal); });
}

}  // namespace corvane_shell
