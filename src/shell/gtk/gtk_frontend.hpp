#pragma once
// The web-view window: GTK 3 + WebKitGTK 4.1.
//
// The page is served from the embedded table on the custom scheme origin corvane://localhost/
// (one fixed host: local storage belongs to it). The bridge answers only the application's own
// top-level page: its native handler lives in a private script world injected into the top frame
// only, and it accepts messages only while the top document is on the app origin. Top-level
// navigation away from the origin is refused; links the opener's rules allow go to the system
// browser. Frames may hold the app's own documents, blank or inline ones, and the SoundCloud
// player of the share view (page_policy.hpp); every response carries the page's
// Content-Security-Policy.
//
// The header bar's menu offers "Audio Settings…" and "About Corvane", sent to the page as the
// events "menu://audio-settings" and "menu://about".
//
// What the page gets (window.__CORVANE__, defined before its scripts run):
//   invoke(cmd, args)     -> Promise: backend commands by name, "plugin:<plugin>|<command>" for
//                            plugins; rejects with the plain error text
//   listen(event, fn)     -> Promise<unlisten>: fn({event, payload}) for each backend event
//   new Channel(fn)       a channel argument ("__CHANNEL__:<id>" in JSON); fn(message) in order
//   os                    the os plugin's values (platform, version, arch, ...)
// File drops arrive as the events "shell://drag-enter" {paths, position}, "shell://drag-drop"
// {paths, position} and "shell://drag-leave"; the page must cancel its own dragover and drop
// events (it gets no paths from the DOM).
#include "shell/frontend.hpp"

#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace corvane_shell {

inline constexpr const char* kAppScheme = "corvane";
inline constexpr const char* kAppOrigin = "corvane://localhost";

class GtkFrontend final : public Frontend {
public:
    struct Options {
        bool launch_urls = true;  ///< false: record outside links instead of opening them (tests)
        /// A script added to the page's own world at document start (tests watch the page with it).
        std::string page_script;
    };
    GtkFrontend(int argc, char** argv, Options options);
    ~GtkFrontend() override;
    RunOutcome run(const AppHandle& app) override;

    // What tests may look at, on the main thread.
    GtkWidget* window() const;
    WebKitWebView* view() const;
    const std::vector<std::string>& refused_navigations() const;
    const std::vector<std::string>& opened_urls() const;
    /// Addresses outside the app that the navigation rule let into a frame.
    const std::vector<std::string>& framed_urls() const;
    /// The header bar's menu button and its menu.
    GtkWidget* menu_button() const;
    GtkWidget* menu() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane_shell
