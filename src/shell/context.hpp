#pragma once
// The application context: the compiled-in configuration the shell runs with. Built once before
// the window exists, read-only afterwards.
#include "shell/assets.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace corvane_shell {

struct WindowConfig {
    std::string label;  ///< "main"
    std::string url;    ///< entry page, relative to the app origin
    std::string title;
    int width = 0;  ///< inner size, logical pixels
    int height = 0;
    bool resizable = true;
    bool drag_drop = true;  ///< file drops reach the page with native paths
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;  ///< HTTPS feed URLs
    std::string pubkey;                  ///< base64 of the signing key's two-line text
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string crate_name;  ///< the code package name
};

/// One grant: plugin commands allowed for windows whose label matches, from the local page only.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;      ///< window label patterns ("*" matches any run of characters)
    bool local = true;                     ///< granted to the embedded page only, never to remote URLs
    std::vector<std::string> permissions;  ///< permission identifiers ("opener:default", ...)
};

/// The grant resolved into plugin commands and the opener's URL scope.
struct ResolvedPermissions {
    std::vector<Capability> capabilities;
    /// "plugin:command" pairs each capability allows, in the capability's order.
    std::vector<std::vector<std::string>> allowed_commands;
    std::vector<std::string> opener_url_scope;  ///< patterns such as "https://*"
};

struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  ///< width x height x 4 bytes, rows top to bottom
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    UpdaterConfig updater;
    PackageInfo package;
    std::vector<std::string> bundle_icons;
    Icon default_window_icon;
    bool use_https_scheme = false;
    AssetTable assets;
    ResolvedPermissions permissions;
};

}  // namespace corvane_shell
