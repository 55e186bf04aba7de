#pragma once
// What the window test programs share: real pointer clicks, through the display server's test
// extension so the toolkit sees the same events as from a mouse, and the screenshot.
#include "shell/gtk/gtk_frontend.hpp"
#include "shell/json.hpp"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace corvane_test_window {

/// A primary-button click at the centre of `widget`.
inline void click_widget(GtkWidget* widget) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0;
    GtkAllocation a{};
    gtk_widget_get_allocation(widget, &a);
    gtk_widget_translate_coordinates(widget, top, a.width / 2, a.height / 2, &x, &y);
    GdkWindow* window = gtk_widget_get_window(top);
    int ox = 0, oy = 0;
    gdk_window_get_origin(window, &ox, &oy);
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(window));
    XTestFakeMotionEvent(dpy, -1, ox + x, oy + y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
}

/// Opens the header bar's menu with a click and, once it shows, clicks the item labelled
/// `label`. Returns at once; the clicks happen on the main loop.
inline void choose_menu_item(corvane_shell::GtkFrontend& frontend, const std::string& label) {
    click_widget(frontend.menu_button());
    struct Pending {
        GtkWidget* menu;
        std::string label;
        int turns = 0;
    };
    auto* pending = new Pending{frontend.menu(), label};
    g_timeout_add(
        50,
        +[](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            if (!gtk_widget_get_mapped(p->menu) && ++p->turns < 100) return G_SOURCE_CONTINUE;
            GList* items = gtk_container_get_children(GTK_CONTAINER(p->menu));
            for (GList* i = items; i; i = i->next)
                if (p->label == gtk_menu_item_get_label(GTK_MENU_ITEM(i->data))) click_widget(GTK_WIDGET(i->data));
            g_list_free(items);
            delete p;
            return G_SOURCE_REMOVE;
        },
        pending);
}

/// Saves the whole virtual screen as a PNG at the path CORVANE_TEST_SCREENSHOT names: the path,
/// null when it could not be saved, nothing when no path is set.
inline std::optional<corvane_shell::Json> save_screenshot() {
    const char* shot = g_getenv("CORVANE_TEST_SCREENSHOT");
    if (!shot) return std::nullopt;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    corvane_shell::Json saved =
        pixbuf && gdk_pixbuf_save(pixbuf, shot, "png", nullptr, nullptr) ? corvane_shell::Json(shot) : nullptr;
    if (pixbuf) g_object_unref(pixbuf);
    return saved;
}

}  // namespace corvane_test_window
