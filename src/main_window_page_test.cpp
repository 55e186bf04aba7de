// corvane-window-page-test: the real window with the real page. It opens the About dialog
// through the header bar's menu with real clicks and reports what the page shows, every
// Content-Security-Policy violation the page met on the way, and the room a scroll bar takes. Used by the page window
// test under a virtual display.
//
// Environment: CORVANE_TEST_SCREENSHOT (PNG file to write). Prints one line
// "PAGE-WINDOW-TEST-REPORT {json}".
#include "shell/json.hpp"
#include "startup/app.hpp"
#include "window_test_support.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>

const corvane_shell::AssetTable& embedded_asset_table();

namespace {

using corvane_shell::Json;

// Collects the page's policy violations from its first script on.
constexpr const char* kWatcher = R"(
window.__corvaneViolations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__corvaneViolations.push(e.violatedDirective + ' ' + e.blockedURI);
});
)";

constexpr const char* kLook = R"(JSON.stringify({
  booted: document.querySelectorAll('body button').length > 0,
  about: (document.querySelector('[aria-label="About Corvane"]') || {}).textContent || null,
  violations: window.__corvaneViolations || [],
  scrollbar: (() => {
    // The room a scrolling pane's bar takes: 0 while the web view's overlay bars float over
    // the content (and hide until found); the page draws its own so the bar shows and takes room.
    const pane = document.createElement('div');
    pane.style.cssText = 'position:absolute;left:-500px;width:100px;height:50px;overflow-y:scroll';
    document.body.append(pane);
    const room = pane.offsetWidth - pane.clientWidth;
    pane.remove();
    return room;
  })()
}))";

struct Run {
    corvane_shell::GtkFrontend* frontend;
    enum class Phase { booting, settling, menu, about, done } phase = Phase::booting;
    int ticks = 0;
    Json last;
};

void finish(Run& run) {
    run.phase = Run::Phase::done;
    Json report = run.last;
    if (auto shot = corvane_test_window::save_screenshot()) report["screenshot"] = *shot;
    std::cout << "PAGE-WINDOW-TEST-REPORT " << report.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    gtk_widget_destroy(run.frontend->window());  // as the user closing it: the loop ends
}

void looked(GObject* view, GAsyncResult* result, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        g_clear_error(&error);
        return;
    }
    gchar* text = jsc_value_to_string(value);
    run.last = Json::parse(text, nullptr, false);
    g_free(text);
    g_object_unref(value);
    if (run.phase == Run::Phase::booting && run.last.value("booted", false)) {
        run.phase = Run::Phase::settling;
        run.ticks = 0;
    } else if (run.phase == Run::Phase::about && run.last.contains("about") && !run.last["about"].is_null()) {
        finish(run);
    }
}

gboolean tick(gpointer data) {
    auto& run = *static_cast<Run*>(data);
    if (run.phase == Run::Phase::done) return G_SOURCE_REMOVE;
    WebKitWebView* view = run.frontend->view();
    if (!view) return G_SOURCE_CONTINUE;
    ++run.ticks;
    if (run.phase == Run::Phase::settling && run.ticks >= 8) {  // two seconds for the page to settle
        run.phase = Run::Phase::about;
        corvane_test_window::choose_menu_item(*run.frontend, "About Corvane");
    }
    webkit_web_view_evaluate_javascript(view, kLook, -1, nullptr, nullptr, nullptr, looked, &run);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    corvane_shell::GtkFrontend frontend(argc, argv, {.launch_urls = false, .page_script = kWatcher});
    static Run run{&frontend, Run::Phase::booting, 0, Json()};
    corvane_lib::RunOptions options;
    g_timeout_add(250, tick, &run);
    // A page that never shows the dialog must not hang the test run.
    g_timeout_add_seconds(
        90,
        +[](gpointer) -> gboolean {
            std::cout << "PAGE-WINDOW-TEST-REPORT " << run.last.dump(-1, ' ', false, Json::error_handler_t::replace)
                      << std::endl;
            std::fputs("page window test: the About dialog did not show within 90 s\n", stderr);
            std::exit(3);
        },
        nullptr);
    return corvane_lib::desktop_main(frontend, embedded_asset_table(), std::move(options));
}
