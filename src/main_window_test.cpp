// corvane-window-test: the real window and shell with the built-in page and a "test" plugin
// through which the page reports its checks. Used by the window test under a virtual display.
//
// Environment: CORVANE_TEST_STAMP (the value the page stores in local storage),
// CORVANE_TEST_SCREENSHOT (PNG file to write). Prints one line "WINDOW-TEST-REPORT {json}".
#include "shell/args.hpp"
#include "shell/gtk/gtk_frontend.hpp"
#include "startup/app.hpp"
#include "window_test_support.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>

const corvane_shell::AssetTable& embedded_asset_table();

namespace {

using corvane_shell::Json;

class TestPlugin final : public corvane_shell::Plugin {
public:
    explicit TestPlugin(corvane_shell::GtkFrontend& frontend) : frontend_(frontend) {}
    std::string_view name() const override { return "test"; }

    bool invoke(corvane_shell::App& app, std::string_view command, corvane_shell::CommandCall& call) override {
        const Json* body = std::get_if<Json>(&call.body);
        Json args = body && body->is_object() ? *body : Json::object();
        if (command == "stamp") {
            const char* stamp = g_getenv("CORVANE_TEST_STAMP");
            call.responder.resolve(stamp ? stamp : "none");
        } else if (command == "emit") {
            call.responder.resolve(nullptr);
            app.emit(args.value("event", ""), args.value("payload", Json()));
        } else if (command == "burst") {
            corvane_shell::ArgReader reader("burst", call.body);
            auto channel = reader.channel("channel");
            int count = args.value("count", 0);
            corvane_shell::AppHandle handle = app.handle();
            app.spawn([handle, id = channel.id, count] {
                for (int i = 0; i < count; ++i) handle->send_channel(id, i);
            });
            call.responder.resolve(nullptr);
        } else if (command == "decisions") {
            call.responder.resolve(Json{{"refused", frontend_.refused_navigations()},
                                        {"opened", frontend_.opened_urls()},
                                        {"framed", frontend_.framed_urls()}});
        } else if (command == "click") {
            click(args.value("x", 0), args.value("y", 0), args.value("ctrl", false));
            call.responder.resolve(nullptr);
        } else if (command == "menu") {
            corvane_test_window::choose_menu_item(frontend_, args.value("item", ""));
            call.responder.resolve(nullptr);
        } else if (command == "drag") {
            std::vector<std::string> uris;
            for (const auto& u : args.value("uris", Json::array())) uris.push_back(u.get<std::string>());
            drag(args.value("x", 0), args.value("y", 0), std::move(uris));
            call.responder.resolve(nullptr);
        } else if (command == "breach") {
            ++breaches_;
            call.responder.resolve(nullptr);
        } else if (command == "finish") {
            call.responder.resolve(nullptr);
            finish(app, args.value("report", Json()));
        } else {
            return false;
        }
        return true;
    }

private:
    // A real primary-button click at view coordinates, through the display server's test
    // extension, so the view sees the same events as from a mouse.
    void click(int x, int y, bool ctrl) {
        GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(frontend_.view()));
        int ox = 0, oy = 0;
        gdk_window_get_origin(target, &ox, &oy);
        Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(target));
        KeyCode control = XKeysymToKeycode(dpy, XK_Control_L);
        XTestFakeMotionEvent(dpy, -1, ox + x, oy + y, CurrentTime);
        if (ctrl) XTestFakeKeyEvent(dpy, control, True, CurrentTime);
        XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
        if (ctrl) XTestFakeKeyEvent(dpy, control, False, CurrentTime);
        XFlush(dpy);
    }

    // Drags `uris` from a small source window beside the main one and drops them at view
    // coordinates, moving the pointer in steps so the toolkit sees a real drag.
    void drag(int x, int y, std::vector<std::string> uris) {
        drag_uris_ = std::move(uris);
        if (!source_) {
            source_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            GtkWidget* box = gtk_event_box_new();
            gtk_widget_set_size_request(box, 200, 100);
            gtk_container_add(GTK_CONTAINER(source_), box);
            static const GtkTargetEntry kUriList = {const_cast<char*>("text/uri-list"), 0, 0};
            gtk_drag_source_set(box, GDK_BUTTON1_MASK, &kUriList, 1, GDK_ACTION_COPY);
            g_signal_connect(
                box, "drag-data-get",
                G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
                    auto& list = static_cast<TestPlugin*>(self)->drag_uris_;
                    std::vector<gchar*> ptrs;
                    for (auto& u : list) ptrs.push_back(u.data());
                    ptrs.push_back(nullptr);
                    gtk_selection_data_set_uris(data, ptrs.data());
                }),
                this);
            gtk_window_move(GTK_WINDOW(source_), 1000, 100);
            gtk_widget_show_all(source_);
        }
        GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(frontend_.view()));
        int ox = 0, oy = 0;
        gdk_window_get_origin(target, &ox, &oy);
        // Steps: onto the source, press, leave it slowly, cross to the target, release.
        steps_.clear();
        steps_.push_back({1100, 150, 0});
        steps_.push_back({1100, 150, 1});
        for (int i = 1; i <= 4; ++i) steps_.push_back({1100 - i * 5, 150, 0});
        const int sx = 1080, sy = 150, tx = ox + x, ty = oy + y;
        for (int i = 1; i <= 12; ++i) steps_.push_back({sx + (tx - sx) * i / 12, sy + (ty - sy) * i / 12, 0});
        for (int i = 0; i < 4; ++i) steps_.push_back({tx + (i % 2), ty, 0});
        steps_.push_back({tx, ty, 2});
        step_ = 0;
        g_timeout_add(
            40, +[](gpointer self) -> gboolean { return static_cast<TestPlugin*>(self)->next_step(); }, this);
    }

    gboolean next_step() {
        if (step_ >= steps_.size()) return G_SOURCE_REMOVE;
        const DragStep& s = steps_[step_++];
        Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        XTestFakeMotionEvent(dpy, -1, s.x, s.y, CurrentTime);
        if (s.button == 1) XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        if (s.button == 2) XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
        XFlush(dpy);
        return G_SOURCE_CONTINUE;
    }

    void finish(corvane_shell::App& app, Json page_report) {
        GtkWindow* window = GTK_WINDOW(frontend_.window());
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        GtkAllocation view_alloc{};
        gtk_widget_get_allocation(GTK_WIDGET(frontend_.view()), &view_alloc);
        Json report = {{"page", std::move(page_report)},
                       {"title", gtk_window_get_title(window)},
                       {"window_size", {w, h}},
                       {"view_size", {view_alloc.width, view_alloc.height}},
                       {"resizable", static_cast<bool>(gtk_window_get_resizable(window))},
                       {"uri", webkit_web_view_get_uri(frontend_.view())},
                       {"refused_navigations", frontend_.refused_navigations()},
                       {"opened_urls", frontend_.opened_urls()},
                       {"breaches", breaches_},
                       {"managed_states", app.managed_type_names()}};
        gboolean prefer_dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
        report["prefer_dark"] = prefer_dark != FALSE;
        GdkRGBA background{};
        webkit_web_view_get_background_color(frontend_.view(), &background);
        gchar* background_text = gdk_rgba_to_string(&background);
        report["view_background"] = background_text;
        g_free(background_text);
        if (auto shot = corvane_test_window::save_screenshot()) report["screenshot"] = *shot;
        std::cout << "WINDOW-TEST-REPORT " << report.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
        app.request_exit(0);
    }

    struct DragStep {
        int x, y;
        int button;  // 0 move, 1 press, 2 release
    };
    corvane_shell::GtkFrontend& frontend_;
    int breaches_ = 0;
    GtkWidget* source_ = nullptr;
    std::vector<std::string> drag_uris_;
    std::vector<DragStep> steps_;
    std::size_t step_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    corvane_shell::GtkFrontend frontend(argc, argv, {.launch_urls = false, .page_script = {}});
    corvane_lib::RunOptions options;
    options.extra_plugins.push_back(std::make_shared<TestPlugin>(frontend));
    options.extra_capabilities.push_back(corvane_shell::Capability{
        "test",
        {"main"},
        true,
        {"test:allow-stamp", "test:allow-emit", "test:allow-burst", "test:allow-breach", "test:allow-finish",
         "test:allow-decisions", "test:allow-click", "test:allow-drag", "test:allow-menu"}});
    // A page that never reports must not hang the test run.
    g_timeout_add_seconds(
        90,
        +[](gpointer) -> gboolean {
            std::fputs("window test: the page did not report within 90 s\n", stderr);
            std::exit(3);
        },
        nullptr);
    return corvane_lib::desktop_main(frontend, embedded_asset_table(), std::move(options));
}
