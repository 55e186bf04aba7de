/*
 * Runs the app in a GTK window around a WebKit view. run() attaches one object as both page sink
 * and platform, builds the window, calls the setup hook and enters the main loop. Page calls
 * arrive as JSON strings through a script message handler and go to the app; answers and events go
 * back as script evaluated in the bridge's world. The custom scheme is served from the asset
 * table, a policy callback filters navigation, and drag signals become page events. The callbacks
 * share their state through a raw pointer to Impl, so it must outlive the widgets.
 */
#include "shell/gtk/gtk_frontend.hpp"

#include "shell/assets.hpp"
#include "shell/dropped_paths.hpp"
#include "shell/gtk/bridge_scripts.hpp"
#include "shell/page_policy.hpp"
#include "shell/permissions.hpp"
#include "shell/plugins.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string_view>

namespace corvane_shell {
namespace {

// Handler registration, script injection and delivery must all use this same world, because each
// script world has its own globals.
constexpr const char* kBridgeWorld = "corvane";
// Also the detail of the "script-message-received" signal, so registration and connection have to
// agree on it.
constexpr const char* kHandlerName = "corvane";

bool on_app_origin(std::string_view uri) { return uri.starts_with(std::string(kAppOrigin) + "/") || uri == kAppOrigin; }

// Frames the page may load besides its own origin: blank and inline documents only.
bool harmless_frame_uri(std::string_view uri) { return uri == "about:blank" || uri == "about:srcdoc"; }

// Dialog options come from the page: a key of the wrong type counts as absent.
std::string text_option(const Json& options, const char* key, const char* fallback) {
    // On a value that is not an object, find returns end(), so the fallback applies there as well.
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}
bool flag_option(const Json& options, const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() && it->get<bool>();
}

std::string replace_all(std::string s, std::string_view from, const std::string& to) {
    // The search goes on after the inserted text, so a replacement that contains `from` is not
    // expanded again. `from` must not be empty: it would match at each position and the loop would
    // not end.
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

}  // namespace

// Handed to the app as its PageSink and its Platform at once, which lets the app's answers and its
// dialogs reach the same window.
struct GtkFrontend::Impl final : PageSink, Platform {
    int argc;
    char** argv;
    Options opts;
    AppHandle app;
    GtkWidget* window = nullptr;
    // Null before build() and again once the window is destroyed; deliver() drops messages in both
    // states.
    WebKitWebView* view = nullptr;
    GtkWidget* menu_button = nullptr;
    GtkWidget* menu = nullptr;
    // Null until run() creates it and again after the loop has been released, so code that quits
    // the loop tests it first.
    GMainLoop* loop = nullptr;
    int status = 0;
    // Read after the loop has ended, when run() replaces the process.
    bool restart_requested = false;
    // A drop came before its paths; the next URI data received is then reported as the drop.
    bool drop_pending = false;
    // The page has been told of an enter that no drop or leave has closed yet.
    bool drag_entered = false;
    std::optional<Json> drag_paths;      // paths of the drag over the view, once the view asked for them
    std::uint64_t leave_count = 0;       // drag-leave signals so far
    // Example: the leave just before a drop raises leave_count from 2 to 3, the drop stores 3
    // here, and the deferred check for leave 3 finds the match and stays silent.
    std::uint64_t dropped_at_leave = 0;  // leave_count when the last drop came
    std::vector<std::string> refused;
    std::vector<std::string> opened;
    // Player addresses let through before their response was seen. A top-level load of one can
    // appear both here and in `refused`.
    std::vector<std::string> framed;

    // ---- delivering to the page, in order, into the bridge's world of the top frame ----
    void deliver(Json msg) {
        if (!view) return;
        const char* uri = webkit_web_view_get_uri(view);
        if (!uri || !on_app_origin(uri)) return;  // never hand anything to a foreign document
        // The output is pure ASCII, so characters such as U+2028 arrive as escapes, and invalid
        // UTF-8 becomes a replacement character instead of an exception.
        std::string script =
            "window.__corvaneDeliver(" + msg.dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    void answer(std::uint64_t call_id, bool ok, const Json& value) override {
        deliver({{"kind", "answer"}, {"id", call_id}, {"ok", ok}, {"value", value}});
    }
    void event(const std::string& name, const Json& payload) override {
        deliver({{"kind", "event"}, {"name", name}, {"payload", payload}});
    }
    void channel(std::uint64_t id, const Json& message) override {
        deliver({{"kind", "channel"}, {"id", id}, {"message", message}});
    }

    // ---- platform services ----
    std::optional<std::string> open_url(const std::string& url) override {
        // Recorded before the launch, so the list holds the address even when launching is
        // switched off or fails. An empty return value means success, a text the reason for
        // failure.
        opened.push_back(url);
        if (!opts.launch_urls) return std::nullopt;
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
            std::string text = err ? err->message : "could not open the address";
            g_clear_error(&err);
            return text;
        }
        return std::nullopt;
    }

    std::optional<std::string> reveal_item_in_dir(const std::string& path) override {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (!uri) return "not a local path: " + path;
        GError* err = nullptr;
        // The file manager's standard interface selects the item; else open its folder.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        bool shown = false;
        if (bus) {
            const gchar* uris[] = {uri, nullptr};
            // Blocks for up to 2000 ms. A timeout, an absent service and an error reply all come
            // back as null, which leaves `shown` false and leads to the fallback.
            GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1",
                                                      "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                                      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (r) {
                shown = true;
                g_variant_unref(r);
            }
            g_object_unref(bus);
        }
        std::optional<std::string> error;
        if (!shown) {
            gchar* dir = g_path_get_dirname(path.c_str());
            gchar* dir_uri = g_filename_to_uri(dir, nullptr, nullptr);
            // When dir_uri could not be made, nothing is launched and err stays null; the message
            // then names the path instead.
            if (!dir_uri || !g_app_info_launch_default_for_uri(dir_uri, nullptr, &err))
                error = err ? std::string(err->message) : "could not show " + path;
            g_clear_error(&err);
            g_free(dir_uri);
            g_free(dir);
        }
        g_free(uri);
        return error;
    }

    // Adds one chooser filter for each element of the page's `filters` array. Each field is
    // checked on its own, so a malformed element still gives a filter, with an empty name or
    // without patterns.
    static void add_filters(GtkFileChooser* chooser, const Json& options) {
        auto it = options.find("filters");
        if (it == options.end() || !it->is_array()) return;
        for (const auto& f : *it) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, text_option(f, "name", "").c_str());
            if (f.is_object() && f.contains("extensions") && f["extensions"].is_array())
                for (const auto& e : f["extensions"])
                    if (e.is_string()) {
                        // Case-insensitive pattern: "wav" matches "*.[wW][aA][vV]".
                        std::string pattern = "*.";
                        for (char c : e.get<std::string>()) {
                            // Digits, punctuation and bytes outside ASCII are copied unchanged:
                            // "mp3" gives "*.[mM][pP]3".
                            if (g_ascii_isalpha(c)) {
                                pattern += '[';
                                pattern += g_ascii_tolower(c);
                                pattern += g_ascii_toupper(c);
                                pattern += ']';
                            } else {
                                pattern += c;
                            }
                        }
                        gtk_file_filter_add_pattern(filter, pattern.c_str());
                    }
            // The chooser takes over the filter's floating reference, so there is nothing to
            // release here.
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }

    // Serves both the open and the save dialog. The chooser runs in a nested main loop, so other
    // events are handled while it is up. `done` is called once, with null, one path, or an array
    // of paths.
    void file_dialog(bool save, const Json& options, std::function<void(Json)> done) {
        bool directory = flag_option(options, "directory");
        // A save names a single file, so `multiple` is ignored there; `directory` does not change
        // a save either.
        bool multiple = !save && flag_option(options, "multiple");
        GtkFileChooserAction action =
            save ? GTK_FILE_CHOOSER_ACTION_SAVE
                 : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
        std::string title = text_option(options, "title", save ? "Save" : "Open");
        GtkFileChooserNative* native =
            gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window), action, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(native);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        add_filters(chooser, options);
        if (auto d = options.find("defaultPath"); d != options.end() && d->is_string()) {
            std::string p = d->get<std::string>();
            // An existing folder is opened as it is. Otherwise a save of "/music/take.wav" starts
            // in /music, if that folder exists, and suggests the name "take.wav", while an open
            // dialog preselects the file itself.
            if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR))
                gtk_file_chooser_set_current_folder(chooser, p.c_str());
            else if (save) {
                gchar* dir = g_path_get_dirname(p.c_str());
                gchar* base = g_path_get_basename(p.c_str());
                if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
                gtk_file_chooser_set_current_name(chooser, base);
                g_free(dir);
                g_free(base);
            } else {
                gtk_file_chooser_set_filename(chooser, p.c_str());
            }
        }
        // Stays null when the dialog is cancelled, or when a single choice has no local file name.
        Json answer = nullptr;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
            if (multiple) {
                // An array even when one file was picked, so the page sees one shape whenever it
                // asked for several.
                answer = Json::array();
                GSList* files = gtk_file_chooser_get_filenames(chooser);
                for (GSList* l = files; l; l = l->next) {
                    // The JSON value copies the name, which can therefore be freed at once; the
                    // list's links are released after the loop.
                    answer.push_back(static_cast<char*>(l->data));
                    g_free(l->data);
                }
                g_slist_free(files);
            } else if (gchar* f = gtk_file_chooser_get_filename(chooser)) {
                answer = f;
                g_free(f);
            }
        }
        // A native chooser is not a widget and is not destroyed with its parent window, so the
        // reference from its creation has to be dropped here.
        g_object_unref(native);
        done(std::move(answer));
    }

    void open_dialog(const Json& options, std::function<void(Json)> done) override {
        file_dialog(false, options, std::move(done));
    }
    void save_dialog(const Json& options, std::function<void(Json)> done) override {
        file_dialog(true, options, std::move(done));
    }

    // Shows a modal box and answers true for OK; Cancel or closing the box answers false. An
    // unknown `kind` is shown as information.
    void message_dialog(const Json& options, std::function<void(Json)> done) override {
        std::string kind = text_option(options, "kind", "info");
        GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
        std::string buttons = text_option(options, "buttons", "ok");
        // Any `buttons` text other than "ok" or "Ok" gives GTK's OK and Cancel pair; the text
        // itself is not used as a label.
        bool ask = buttons != "ok" && buttons != "Ok";
        // The message is passed as an argument of "%s", so percent signs in the page's text are
        // printed and not read as format codes.
        GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, type,
                                                   ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                                   text_option(options, "message", "").c_str());
        if (auto t = options.find("title"); t != options.end() && t->is_string())
            gtk_window_set_title(GTK_WINDOW(dialog), t->get<std::string>().c_str());
        int response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        done(response == GTK_RESPONSE_OK);
    }

    // Leaves the actual restart to the end of run(), after the loop has stopped and the window is
    // gone.
    void restart() override {
        restart_requested = true;
        if (loop) g_main_loop_quit(loop);
    }

    // ---- page calls ----
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
        // Turns one message from the bridge into a call to the app. A message that fails a check
        // is dropped without an answer: the view must be on the app's origin, and the text must be
        // a JSON object with an unsigned `id` and a string `cmd`.
        auto* self = static_cast<Impl*>(self_ptr);
        const char* uri = webkit_web_view_get_uri(self->view);
        if (!uri || !on_app_origin(uri)) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        gchar* text = jsc_value_to_string(value);
        // With exceptions turned off, malformed text gives a discarded value, which the test below
        // catches.
        Json msg = Json::parse(text, nullptr, false);
        g_free(text);
        if (msg.is_discarded() || !msg.is_object() || !msg.contains("id") || !msg["id"].is_number_unsigned() ||
            !msg.contains("cmd") || !msg["cmd"].is_string())
            return;
        // `args` may have any JSON type; when missing, an empty object stands in. A `raw` array
        // takes the place of both.
        InvokeBody body = msg.contains("args") ? msg["args"] : Json::object();
        if (msg.contains("raw") && msg["raw"].is_array()) {
            std::vector<std::uint8_t> bytes;
            // Each element gives exactly one byte, so positions are kept: [1, 300, -1] becomes 1,
            // 44 and 0.
            for (const auto& b : msg["raw"])
                bytes.push_back(b.is_number_unsigned() ? static_cast<std::uint8_t>(b.get<unsigned>() & 0xff) : 0);
            body = std::move(bytes);
        }
        self->app->handle_page_call(msg["id"].get<std::uint64_t>(), msg["cmd"].get<std::string>(), std::move(body),
                                    CallOrigin{"main", true});
    }

    // ---- navigation ----
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self_ptr) {
        // Called for navigations and again for their responses. TRUE means the decision was made
        // here, FALSE leaves it to WebKit's default. The tests go from the app's own pages to the
        // player and then to outside links, and what matches none of them is refused.
        auto* self = static_cast<Impl*>(self_ptr);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // The player is let into a frame only: a top-level document from anywhere else never
            // replaces the app.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
            std::string target = uri ? uri : "";
            // A missing address has become "", which is not on the app's origin, so a top-level
            // response without one is refused too. Frames and sub-resources keep the default
            // handling.
            if (webkit_response_policy_decision_is_main_frame_main_resource(response) && !on_app_origin(target)) {
                self->refused.push_back(target);
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string target = uri ? uri : "";
        bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        // New-window requests skip this branch, so even one of the app's own addresses does not
        // open a second window.
        if (!new_window && (on_app_origin(target) || harmless_frame_uri(target))) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // The share view's player. The decision does not say which frame navigates: a top-level
        // load of it stops at its response (above) or, failing earlier, in on_load_failed.
        if (!new_window && is_player_frame_uri(target) && webkit_navigation_action_get_mouse_button(action) == 0) {
            // Reached with mouse button 0, that is, when no click started the load. A clicked link
            // to the same address goes on to the rules for outside links.
            self->framed.push_back(target);
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Outside links: a new-window target, or a click with Ctrl or Shift, goes to the system
        // handler when the opener's URL rules allow it. Everything else stays refused.
        guint mods = webkit_navigation_action_get_modifiers(action);
        bool primary_click = webkit_navigation_action_get_mouse_button(action) == 1;
        // A plain primary click on a foreign link has neither a new window nor a modifier, so it
        // counts as refused; the same click with Ctrl can reach the system handler.
        bool outside_link = primary_click && (new_window || (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
        bool in_scope = url_in_scope(self->app->context().permissions.opener_url_scope, target);
        if (outside_link && in_scope) {
            // A failed launch is logged but not added to `refused`, since the rules had allowed
            // the address.
            if (auto err = self->open_url(target))
                std::fprintf(stderr, "could not open %s: %s\n", target.c_str(), err->c_str());
        } else {
            self->refused.push_back(target);
        }
        // The view stays where it is in both cases: an opened link now belongs to another program.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // A top-level load that was let through for a frame's sake and failed: the app stays, with
    // no error page in its place.
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer self_ptr) {
        // TRUE tells WebKit that the failure has been dealt with, which suppresses its error page.
        // A failure on the app's own origin returns FALSE and gets that page.
        auto* self = static_cast<Impl*>(self_ptr);
        std::string target = failing_uri ? failing_uri : "";
        if (on_app_origin(target)) return FALSE;
        self->refused.push_back(target);
        return TRUE;
    }

    // ---- the header bar's menu ----
    void add_menu_item(const char* label, const char* event) {
        // Adds an item that emits `event` to the app when chosen. The item stores the bare
        // pointer, so the text must outlive the menu; the callers pass string literals.
        GtkWidget* item = gtk_menu_item_new_with_label(label);
        g_object_set_data(G_OBJECT(item), "corvane-event", const_cast<char*>(event));
        // The unary plus turns the lambda into a plain function pointer, as G_CALLBACK needs; that
        // is why `self` comes in as user data and not as a capture.
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer self_ptr) {
                             auto* self = static_cast<Impl*>(self_ptr);
                             const char* name =
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "corvane-event"));
                             self->app->emit(name, nullptr);
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }

    void build_header_bar(const std::string& title) {
        GtkWidget* header = gtk_header_bar_new();
        gtk_header_bar_set_title(GTK_HEADER_BAR(header), title.c_str());
        gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
        // Has to exist before add_menu_item, which appends to it.
        menu = gtk_menu_new();
        add_menu_item("Audio Settings\u2026", "menu://audio-settings");
        add_menu_item(("About " + app->context().product_name).c_str(), "menu://about");
        // The popup is not a child of the window, so the final show_all in build() does not reach
        // its items.
        gtk_widget_show_all(menu);
        menu_button = gtk_menu_button_new();
        gtk_button_set_label(GTK_BUTTON(menu_button), "\u2630");  // no icon theme is needed for the menu sign
        gtk_widget_set_tooltip_text(menu_button, "Menu");
        gtk_menu_button_set_popup(GTK_MENU_BUTTON(menu_button), menu);
        gtk_header_bar_pack_end(GTK_HEADER_BAR(header), menu_button);
        // Set while the window is still hidden, because a title bar may not take effect on a
        // window already shown.
        gtk_window_set_titlebar(GTK_WINDOW(window), header);
    }

    // The page's alert and confirm become native message dialogs; prompts keep the view's own.
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self_ptr) {
        // TRUE tells WebKit that the dialog was shown here. gtk_dialog_run keeps a nested loop
        // going until the user answers, and the page's script waits for that long.
        auto* self = static_cast<Impl*>(self_ptr);
        WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
        if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
        bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
        GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(self->window), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                                confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                                webkit_script_dialog_get_message(dialog));
        gtk_window_set_title(GTK_WINDOW(box), self->app->context().product_name.c_str());
        int response = gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        // An alert has no result to hand back. For a confirm, closing the box counts as Cancel.
        if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
        return TRUE;
    }

    // ---- file drops ----
    // The view asks for the dragged data while the pointer moves over it and keeps it, so the
    // paths are read then and handed to the page when the drop happens.
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        // Marks the leave that came just before this drop, so that its deferred check reports
        // nothing.
        self->dropped_at_leave = self->leave_count;
        if (self->drag_paths) {
            self->app->emit("shell://drag-drop", {{"paths", *self->drag_paths}, {"position", {{"x", x}, {"y", y}}}});
            // The drop uses up the stored paths; otherwise a later drop could be reported with the
            // files of this one.
            self->drag_paths.reset();
            self->drag_entered = false;
        } else {
            self->drop_pending = true;  // the data has not come yet: drop when it does
        }
        return FALSE;  // the view goes on with its own drop handling
    }
    // The toolkit sends leave just before a drop too, so a leave counts only when no drop
    // follows it in the same turn of the loop.
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        ++self->leave_count;
        // Deferred and not done at once, because the drop's own signal comes after this one and
        // still needs drag_paths. `seen` fixes the number of this leave, as the counter may have
        // moved on by the time the check runs.
        self->app->run_on_main_thread([self, seen = self->leave_count] {
            if (self->dropped_at_leave == seen) return;
            // The page gets a leave only to close an enter it has been told of.
            if (self->drag_entered) self->app->emit("shell://drag-leave", nullptr);
            self->drag_entered = false;
            self->drag_paths.reset();
        });
    }
    static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                                      gpointer self_ptr) {
        // Either completes a drop that was waiting for its data or stores the paths for a drop to
        // come. More data during the same drag refreshes the paths without a second enter event.
        auto* self = static_cast<Impl*>(self_ptr);
        // Null when the data is not a URI list, as with dragged text; the drag state then stays as
        // it was.
        gchar** uris = gtk_selection_data_get_uris(data);
        if (!uris) return;
        std::string list;
        // Rebuilt as one text so that paths_from_uri_list does the filtering. Web addresses
        // disappear there, so the resulting list can be empty.
        for (gchar** u = uris; *u; ++u) list += std::string(*u) + "\n";
        g_strfreev(uris);
        Json paths = paths_from_uri_list(list);
        Json position = {{"x", x}, {"y", y}};
        if (self->drop_pending) {
            self->drop_pending = false;
            self->drag_entered = false;
            self->app->emit("shell://drag-drop", {{"paths", paths}, {"position", position}});
            return;
        }
        self->drag_paths = paths;
        if (!self->drag_entered) {
            self->drag_entered = true;
            self->app->emit("shell://drag-enter", {{"paths", paths}, {"position", position}});
        }
    }

    // ---- the custom scheme ----
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
        // Answers one request for a file of the page. Every path through here finishes the
        // request, with a response or with an error, so that the load does not hang.
        auto* self = static_cast<Impl*>(self_ptr);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // The escapes are kept because serve_asset decodes the path itself. Decoding twice would
        // turn "%2541" into "A" instead of "%41".
        GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
        if (!parsed || g_strcmp0(g_uri_get_host(parsed), "localhost") != 0) {
            if (parsed) g_uri_unref(parsed);
            GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        // Copied first, because the path belongs to the URI object released on the next line.
        std::string path = g_uri_get_path(parsed);
        g_uri_unref(parsed);
        auto served = serve_asset(self->app->context().assets, path,
                                  [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
        if (!served) {
            GError* err =
                g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", escape_controls(path).c_str());
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        // Copies the file: the stream may still be read after this function has returned and
        // `served` is gone.
        GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->bytes.size()));
        webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", served->mime.c_str());
        // Worked out from the media type and the decoded bytes, so it can be made only once the
        // asset has been served.
        const std::string policy = content_security_policy(
            served->mime, std::string_view(reinterpret_cast<const char*>(served->bytes.data()), served->bytes.size()));
        soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        // The response and the stream hold their own references to what they need, so the ones
        // created here are dropped.
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Builds the view and its window from the first window configuration and starts loading the
    // entry page. Returns nothing on success, else the error text. `app` must be set beforehand,
    // since the configuration and the folders come from it.
    std::optional<std::string> build() {
        const AppContext& ctx = app->context();
        if (ctx.windows.empty()) return "the configuration has no window";
        const WindowConfig& wc = ctx.windows.front();

        auto data_dir = app->path().app_data_dir();
        auto cache_dir = app->path().app_cache_dir();
        // folder() gives null for a failed lookup, and the result then holds the error text, which
        // is passed on.
        if (!folder(data_dir)) return std::get<std::string>(data_dir);
        if (!folder(cache_dir)) return std::get<std::string>(cache_dir);
        std::string data = (*folder(data_dir) / "webview").string(), cache = (*folder(cache_dir) / "webview").string();
        // Puts the page's storage and cache under the app's own folders instead of WebKit's
        // default places.
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        // Has to be in place before the first load, because the entry page itself comes through
        // this scheme.
        webkit_web_context_register_uri_scheme(web_context, kAppScheme, &Impl::on_scheme_request, this, nullptr);

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        // Registered in the bridge's world, so the page's own scripts do not see the handler and
        // go through the relay.
        webkit_user_content_manager_register_script_message_handler_in_world(ucm, kHandlerName, kBridgeWorld);
        g_signal_connect(ucm, (std::string("script-message-received::") + kHandlerName).c_str(),
                         G_CALLBACK(&Impl::on_script_message), this);
        // The values go in as ASCII-only JSON, which reads as a script expression where the marker
        // stood.
        std::string main_script = replace_all(kBridgeMainScript, "__CORVANE_OS__",
                                              os_values().dump(-1, ' ', true, Json::error_handler_t::replace));
        WebKitUserScript* page_side =
            webkit_user_script_new(main_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        WebKitUserScript* bridge_side = webkit_user_script_new_for_world(
            kBridgeIsolatedScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            kBridgeWorld, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, bridge_side);
        webkit_user_content_manager_add_script(ucm, page_side);
        webkit_user_script_unref(bridge_side);
        webkit_user_script_unref(page_side);
        // Runs in the page's own world and is added after the bridge's page side, so it can use
        // what that script has set up.
        if (!opts.page_script.empty()) {
            WebKitUserScript* watcher =
                webkit_user_script_new(opts.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(ucm, watcher);
            webkit_user_script_unref(watcher);
        }

        // Created through g_object_new because both properties can be set only at construction and
        // have to be given together.
        view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", ucm, nullptr));
        g_object_unref(ucm);
        g_object_unref(web_context);
        // Until the page paints its first frame the view shows its own background: the page's
        // colour (--bg in the page's styles), so the window does not flash white.
        const GdkRGBA page_background{0x0d / 255.0, 0x0d / 255.0, 0x0f / 255.0, 1.0};
        webkit_web_view_set_background_color(view, &page_background);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        // Scripts cannot open windows by themselves; a new window asked for by a click still goes
        // through on_decide_policy.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // The variable's presence counts, not its value: CORVANE_DEVTOOLS=0 turns the tools on as
        // well.
        webkit_settings_set_enable_developer_extras(settings, g_getenv("CORVANE_DEVTOOLS") != nullptr);

        g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
        g_signal_connect(view, "script-dialog", G_CALLBACK(&Impl::on_script_dialog), this);
        g_signal_connect(view, "load-failed", G_CALLBACK(&Impl::on_load_failed), this);
        // Without these handlers the view's own drop handling remains, but the page gets no native
        // paths.
        if (wc.drag_drop) {
            g_signal_connect(view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data_received), this);
            g_signal_connect(view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), this);
            g_signal_connect(view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), this);
        }

        // The page is dark; the pop-ups GTK draws for it (a select's menu) take GTK's dark theme.
        if (GtkSettings* gtk_settings = gtk_settings_get_default())
            g_object_set(gtk_settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
        build_header_bar(wc.title);
        // Applies the configured size to the view, so the header bar comes on top of it. A size
        // request is also a minimum: the window cannot be shrunk below it.
        gtk_widget_set_size_request(GTK_WIDGET(view), wc.width, wc.height);
        gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
        gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
        const Icon& icon = ctx.default_window_icon;
        // The pixel data must match the stated size, since the pixbuf reads `height` rows of width
        // * 4 bytes: a 32 x 32 icon needs 4096. On a mismatch the window gets no icon.
        if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
            GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
            GdkPixbuf* pixbuf =
                gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
            gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
            g_object_unref(pixbuf);
            g_bytes_unref(pixels);
        }
        // The window takes over the view's floating reference, so destroying the window releases
        // the view too.
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        // Runs when the user closes the window and also when run() destroys it. Clearing the
        // pointers makes later deliveries return early. `status` is left alone, so a plain close
        // ends with 0.
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self_ptr) {
                             auto* self = static_cast<Impl*>(self_ptr);
                             self->view = nullptr;
                             self->window = nullptr;
                             if (self->loop) g_main_loop_quit(self->loop);
                         }),
                         this);

        // The entry page "index.html" is what the origin's root serves.
        std::string entry = std::string(kAppOrigin) + "/";
        // Another page is appended to the root: "settings.html" loads the origin plus
        // "/settings.html".
        if (wc.url != "index.html") entry += wc.url;
        webkit_web_view_load_uri(view, entry.c_str());
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
        return std::nullopt;
    }
};

// Stores the arguments without touching GTK. `argv` must stay valid through run(), which also
// passes it on when restarting.
GtkFrontend::GtkFrontend(int argc, char** argv, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->argc = argc;
    impl_->argv = argv;
    impl_->opts = options;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
GtkFrontend::~GtkFrontend() = default;

// Null before run() has built the window and again after its destruction; the same holds for
// view().
GtkWidget* GtkFrontend::window() const { return impl_->window; }
WebKitWebView* GtkFrontend::view() const { return impl_->view; }
// Refers into Impl, so the list can still be read after run() has returned, as long as the
// frontend exists.
const std::vector<std::string>& GtkFrontend::refused_navigations() const { return impl_->refused; }
const std::vector<std::string>& GtkFrontend::opened_urls() const { return impl_->opened; }
const std::vector<std::string>& GtkFrontend::framed_urls() const { return impl_->framed; }
GtkWidget* GtkFrontend::menu_button() const { return impl_->menu_button; }
GtkWidget* GtkFrontend::menu() const { return impl_->menu; }

RunOutcome GtkFrontend::run(const AppHandle& app) {
    Impl& s = *impl_;
    // Reports a missing display as a failure, where gtk_init would end the process. It may also
    // remove GTK's own options from argc and argv.
    if (!gtk_init_check(&s.argc, &s.argv)) return RunOutcome{1, std::string("cannot open the display")};
    s.app = app;
    s.loop = g_main_loop_new(nullptr, FALSE);
    // Attached before build() and the setup hook, so the app already has its page sink, its
    // platform and a way to exit when they run.
    app->attach(&s, &s, [&s](int status) {
        s.status = status;
        if (s.loop) g_main_loop_quit(s.loop);
    });
    if (auto error = s.build()) return RunOutcome{1, error};
    app->run_setup();
    g_main_loop_run(s.loop);
    // Detached before the window is destroyed, so the app no longer holds pointers into this
    // object while its widgets go away.
    app->attach(nullptr, nullptr, nullptr);
    // Already null when the user closed the window; still set when the app asked to exit or
    // restart.
    if (s.window) gtk_widget_destroy(s.window);
    // Released after the window, because the destroy handler still calls quit on it.
    g_main_loop_unref(s.loop);
    s.loop = nullptr;

    if (s.restart_requested) {
        // On success execv does not return, so the next line is reached on failure alone.
        // /proc/self/exe names the running program whatever argv[0] says.
        execv("/proc/self/exe", s.argv);
        return RunOutcome{1, std::string("restart failed")};
    }
    return RunOutcome{s.status, std::nullopt};
}

}  // namespace corvane_shell
