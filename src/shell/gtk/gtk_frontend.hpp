#pragma once
// The web-view window: GTK 3 + WebKitGTK 4.1.
//
// The page is served from the embedded table on the custom scheme origin corvane://localhost/
// (one fixed host: local storage belongs to it). The bridge answers only the application's own
// top-level page: its native handler lives in a private script world injected into the top frame
// only, and it accepts messages only while the top document is on the app origin. Top-level
// navigation away from the origin is refused; links the opener's rules allow go to the system
// browser.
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
#include <memory>
#include <string>
#include <vector>

#include "shell/frontend.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace corvane_shell {

inline constexpr const char* kAppScheme = "corvane";
inline constexpr const char* kAppOrigin = "corvane://localhost";

class GtkFrontend final : public Frontend {
public:
  struct Options {
    bool launch_urls = true; ///< false: record outside links instead of opening them (tests)
  };
  GtkFrontend(int argc, char** argv, Options options);
  ~GtkFrontend() override;
  RunOutcome run(const AppHandle& app) override;

  // What tests may look at, on the main thread.
  GtkWidget* window() const;
  WebKitWebView* view() const;
  const std::vector<std::string>& refused_navigations() const;
  const std::vector<std::string>& opened_urls() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace corvane_shell
