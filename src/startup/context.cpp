// The compiled-in configuration of the desktop program.
#include "shell/permissions.hpp"
#include "startup/app.hpp"

#include <algorithm>
#include <cmath>

namespace corvane_lib {
namespace {

// The default window icon: a 32 x 32 RGBA ring in the product's accent colour.
corvane_shell::Icon default_icon() {
    corvane_shell::Icon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            double r = std::hypot(x - 15.5, y - 15.5);
            double cover = std::clamp(1.0 - std::fabs(r - 11.0) / 3.5, 0.0, 1.0);
            auto* px = &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
            px[0] = 0x3d;
            px[1] = 0x8b;
            px[2] = 0xfd;
            px[3] = static_cast<std::uint8_t>(std::lround(cover * 255.0));
        }
    return icon;
}

}  // namespace

corvane_shell::AppContext build_app_context(corvane_shell::AssetTable assets) {
    corvane_shell::AppContext ctx;
    ctx.product_name = std::string(kProductName);
    ctx.version = std::string(kAppVersion);
    ctx.identifier = std::string(kIdentifier);
    ctx.windows.push_back(corvane_shell::WindowConfig{"main", "index.html", std::string(kProductName), 900, 720,
                                                      /*resizable=*/false, /*drag_drop=*/true});
    ctx.updater.endpoints = {CORVANE_UPDATER_ENDPOINT};
    ctx.updater.pubkey = CORVANE_UPDATER_PUBKEY;
    ctx.package = {std::string(kProductName), std::string(kAppVersion), "you", "A desktop mastering studio", "corvane"};
    ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};
    ctx.default_window_icon = default_icon();
    ctx.use_https_scheme = false;
    ctx.assets = assets;
    ctx.permissions = corvane_shell::resolve_permissions({corvane_shell::Capability{
        "default",
        {"main"},
        /*local=*/true,
        {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
         "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default", "dialog:default",
         "opener:default", "os:default", "process:allow-restart", "updater:default"}}});
    return ctx;
}

}  // namespace corvane_lib
