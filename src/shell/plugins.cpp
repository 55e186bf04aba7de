/*
 * Answers the page's plugin commands for opening URLs, dialogs, updates, process control, and
 * system and application facts. Each invoke returns false for a command it does not know, without
 * touching the responder; true means the call has been answered or handed on to be answered later.
 * Dialog answers arrive through a callback, and the updater's network work runs in tasks given to
 * App::spawn. The updater is the one plugin here that keeps state between calls: a check must have
 * stored a release before a download can start.
 */
#include "shell/plugins.hpp"

#include "platform/http.hpp"
#include "shell/args.hpp"
#include "shell/permissions.hpp"
#include "shell/updater.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane_shell {
namespace {

// The pointer leads into the call's own body, so it is good only while that body lives unchanged.
// A body that is not JSON, a body that is not an object and a missing key all give null.
const Json* arg(const CommandCall& call, const char* key) {
    const Json* body = std::get_if<Json>(&call.body);
    if (!body || !body->is_object()) return nullptr;
    auto it = body->find(key);
    return it == body->end() ? nullptr : &*it;
}

// No conversion takes place: a number or a JSON null counts as missing, just like an absent key.
std::optional<std::string> text_arg(const CommandCall& call, const char* key) {
    const Json* v = arg(call, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// Rejects `call` with `text`; true, so a plugin can `return refuse(...)` for a command it knows.
bool refuse(CommandCall& call, const std::string& text) {
    call.responder.reject(text);
    return true;
}

// Accepts both shapes of a request: {"options": {"title": "x"}} and the bare {"title": "x"} give
// the same object. Anything else becomes an empty object, so the dialogs receive an object in
// every case.
Json options_of(const CommandCall& call) {
    const Json* v = arg(call, "options");
    if (v && v->is_object()) return *v;
    const Json* body = std::get_if<Json>(&call.body);
    return body && body->is_object() ? *body : Json::object();
}

class OpenerPlugin final : public Plugin {
public:
    std::string_view name() const override { return "opener"; }
    bool invoke(App& app, std::string_view command, CommandCall& call) override {
        if (command == "open_url") {
            auto url = text_arg(call, "url");
            if (!url) return refuse(call, "invalid args `url` for command `open_url`: missing or not a string");
            // The scope is checked before the platform is asked. The platform then gets the URL as
            // the page wrote it, not the copy that url_in_scope lowers for matching.
            if (!url_in_scope(app.context().permissions.opener_url_scope, *url))
                return refuse(call, "Not allowed to open url " + *url);
            answer_unit(call,
                        app.platform() ? app.platform()->open_url(*url) : std::optional<std::string>("no platform"));
            return true;
        }
        if (command == "reveal_item_in_dir") {
            auto path = text_arg(call, "path");
            // The empty test has to precede front(), which is undefined on an empty string. A
            // relative path such as "docs/a.txt" is refused here.
            if (!path || path->empty() || path->front() != '/')
                return refuse(call, "invalid args `path` for command `reveal_item_in_dir`: expected an absolute path");
            answer_unit(call, app.platform() ? app.platform()->reveal_item_in_dir(*path)
                                             : std::optional<std::string>("no platform"));
            return true;
        }
        return false;
    }

private:
    // An empty optional means success and answers null; a text becomes the rejection. A missing
    // platform uses the same route with "no platform".
    static void answer_unit(CommandCall& call, const std::optional<std::string>& error) {
        if (error)
            call.responder.reject(*error);
        else
            call.responder.resolve(nullptr);
    }
};

class DialogPlugin final : public Plugin {
public:
    std::string_view name() const override { return "dialog"; }
    bool invoke(App& app, std::string_view command, CommandCall& call) override {
        Platform* p = app.platform();
        // Unknown commands are sorted out before the platform test, so they return false even
        // where dialogs are unavailable.
        if (command != "open" && command != "save" && command != "message") return false;
        if (!p) return refuse(call, "dialogs are not available");
        // The callback keeps its own copy of the responder because it may run after invoke has
        // returned, when the `call` reference can no longer be relied on.
        Responder r = call.responder;
        auto done = [r](Json answer) { r.resolve(std::move(answer)); };
        Json options = options_of(call);
        if (command == "open")
            p->open_dialog(options, done);
        else if (command == "save")
            p->save_dialog(options, done);
        else
            p->message_dialog(options, done);
        return true;
    }
};

// HTTPS GET; each received chunk goes to `on_chunk`, the announced size (or -1) to `on_start`
// once the headers are in. Throws UpdateError with the client's text (a status of 400 or more
// is a failure too).
void https_get(const std::string& url, long timeout_s, const std::function<void(long long)>& on_start,
               const std::function<void(const char*, std::size_t)>& on_chunk) {
    if (url.rfind("https://", 0) != 0) throw updater::UpdateError("the update URL `" + url + "` is not HTTPS");
    corvane_lib::platform::HttpRequest request;
    request.url = url;
    request.https_only = true;
    request.fail_on_error_status = true;
    request.connect_limit = std::chrono::seconds(15);
    request.limit = std::chrono::seconds(timeout_s);
    // Makes on_start run once, at the first callback, even if that one carries an empty chunk. If
    // no callback comes, on_start is not called at all.
    bool started = false;
    auto result = corvane_lib::platform::send(request, [&](std::string_view chunk, long long announced) {
        if (!started) on_start(announced);
        started = true;
        if (!chunk.empty()) on_chunk(chunk.data(), chunk.size());
        return true;
    });
    // A failure may come after some chunks were already handed to on_chunk. The exception is what
    // keeps callers from using such a partial body.
    if (auto* f = std::get_if<corvane_lib::platform::HttpFailure>(&result))
        throw updater::UpdateError("update request failed: " + f->text);
}

// The updater: `check` reads the feed and answers the newer release (or null); `download_and_install`
// downloads it with "Started"/"Progress"/"Finished" events on the page's channel and verifies its
// signature. Installing needs a platform installer, which this platform does not have, so a verified
// download is reported as not installable rather than as installed.
class UpdaterPlugin final : public Plugin {
public:
    std::string_view name() const override { return "updater"; }
    bool invoke(App& app, std::string_view command, CommandCall& call) override {
        if (command == "check") {
            // Config and version are copied here so that the task does not have to read them
            // through `app` later.
            UpdaterConfig cfg = app.context().updater;
            std::string running = app.context().version;
            Responder responder = call.responder;
            // The task uses `this` to reach mutex_ and pending_, so the plugin must outlive it.
            app.spawn([this, cfg, running, responder]() mutable {
                try {
                    auto release = fetch_release(cfg);
                    // An equal version is not an update: running 1.2.0 with 1.2.0 in the feed
                    // answers null. pending_ is not changed on this path.
                    if (!updater::version_greater(release.version, running)) {
                        responder.resolve(nullptr);
                        return;
                    }
                    {
                        // The lock covers just the assignment and is released before the page is
                        // answered. Storing first means that a page reacting to the answer with a
                        // download finds the release.
                        std::lock_guard lock(mutex_);
                        pending_ = release;
                    }
                    responder.resolve(Json{{"version", release.version},
                                           {"currentVersion", running},
                                           {"date", release.pub_date.empty() ? Json(nullptr) : Json(release.pub_date)},
                                           {"body", release.notes.empty() ? Json(nullptr) : Json(release.notes)},
                                           {"rawJson", release.raw}});
                } catch (const std::exception& e) {
                    // Feed, version and network errors all end here as a rejection, so the page
                    // gets an answer and no standard exception leaves the task.
                    responder.reject(e.what());
                }
            });
            return true;
        }
        if (command == "download_and_install" || command == "download") {
            ChannelRef channel;
            try {
                // The channel is read before anything is started, so a bad `onEvent` argument is
                // refused at once and no download begins.
                channel = ArgReader("plugin:updater|" + std::string(command), call.body).channel("onEvent");
            } catch (const ArgRejection& e) {
                return refuse(call, e.what());
            }
            std::optional<updater::Release> release;
            {
                // Takes a copy under the lock, so a later check can replace pending_ without
                // changing the URL or signature of a download in progress.
                std::lock_guard lock(mutex_);
                release = pending_;
            }
            if (!release) return refuse(call, "no update to download: check for updates first");
            std::string pubkey = app.context().updater.pubkey;
            AppHandle handle = app.handle();
            Responder responder = call.responder;
            app.spawn([pubkey, handle, channel, release = *release, responder]() mutable {
                try {
                    // The whole file is gathered in memory because verify_signature needs all its
                    // bytes at once.
                    std::vector<std::uint8_t> data;
                    https_get(
                        release.url, 600,
                        [&](long long length) {
                            handle->send_channel(
                                channel.id,
                                Json{{"event", "Started"},
                                     {"data", {{"contentLength", length >= 0 ? Json(length) : Json(nullptr)}}}});
                        },
                        [&](const char* bytes, std::size_t n) {
                            data.insert(data.end(), bytes, bytes + n);
                            handle->send_channel(channel.id,
                                                 Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
                        });
                    // "Finished" marks the end of the transfer, not of the verification: it is
                    // sent even when the signature then proves wrong, and the rejection follows
                    // it.
                    handle->send_channel(channel.id, Json{{"event", "Finished"}});
                    // Throws on a mismatch, so the page can tell a bad signature from a verified
                    // download by the rejection text.
                    updater::verify_signature(pubkey, release.signature, data);
                    responder.reject("installing updates is not supported on this platform");
                } catch (const std::exception& e) {
                    responder.reject(e.what());
                }
            });
            return true;
        }
        if (command == "install") return refuse(call, "installing updates is not supported on this platform");
        return false;
    }

private:
    static updater::Release fetch_release(const UpdaterConfig& cfg) {
        // Without this test, front() on an empty list would be undefined. The first endpoint is
        // the one that gets asked.
        if (cfg.endpoints.empty()) throw updater::UpdateError("no update endpoint is configured");
        std::string text;
        https_get(
            cfg.endpoints.front(), 30, [](long long) {},
            [&](const char* bytes, std::size_t n) {
                // Tested before appending, so the text does not grow beyond 1,048,576 bytes; a
                // feed of exactly that size still passes.
                if (text.size() + n > (1u << 20)) throw updater::UpdateError("the update feed is too large");
                text.append(bytes, n);
            });
        // On an x86_64 machine this looks for "linux-x86_64-appimage" and then for "linux-x86_64".
        return updater::parse_release(text, updater::target_key(), "appimage");
    }

    // Guards pending_, which the task of a check writes while a download call may be reading it.
    std::mutex mutex_;
    std::optional<updater::Release> pending_;  ///< the release the last check offered
};

class ProcessPlugin final : public Plugin {
public:
    std::string_view name() const override { return "process"; }
    bool invoke(App& app, std::string_view command, CommandCall& call) override {
        if (command == "restart") {
            // Answered before the restart is queued, since the process may be gone afterwards. The
            // same order holds for exit below.
            call.responder.resolve(nullptr);
            if (Platform* p = app.platform()) app.run_on_main_thread([p] { p->restart(); });
            return true;
        }
        if (command == "exit") {
            int code = 0;
            if (const Json* c = arg(call, "code"); c && c->is_number_integer()) {
                // Read as 64 bits so that a large value is not cut down before the range test:
                // 4294967296 gives 1, where a plain 32-bit cut would give 0. 3 stays 3, 256
                // becomes 1, and a missing or non-integer code leaves 0.
                auto v = c->get<std::int64_t>();
                code = (v >= -255 && v <= 255) ? static_cast<int>(v) : 1;
            }
            call.responder.resolve(nullptr);
            app.request_exit(code);
            return true;
        }
        return false;
    }
};

// Command names double as keys of os_values, so a value added there becomes a command here without
// further code, though it still needs a permission entry. The host name has its own branch because
// os_values leaves it out.
class OsPlugin final : public Plugin {
public:
    std::string_view name() const override { return "os"; }
    bool invoke(App&, std::string_view command, CommandCall& call) override {
        Json values = os_values();
        if (command == "hostname") {
            // The buffer starts zeroed and gethostname is told of 255 bytes, so the last byte
            // stays zero and the text is terminated even if a long name was cut.
            char host[256] = {};
            if (gethostname(host, sizeof host - 1) != 0) return refuse(call, "hostname unavailable");
            call.responder.resolve(std::string(host));
            return true;
        }
        auto it = values.find(std::string(command));
        if (it == values.end()) return false;
        call.responder.resolve(*it);
        return true;
    }
};

// Answers straight from the application context. The three command names must agree with the
// "core:app:default" entry of the permission table, or calls to them are refused.
class AppPlugin final : public Plugin {
public:
    std::string_view name() const override { return "app"; }
    bool invoke(App& app, std::string_view command, CommandCall& call) override {
        const auto& ctx = app.context();
        if (command == "version")
            call.responder.resolve(ctx.version);
        else if (command == "name")
            call.responder.resolve(ctx.product_name);
        else if (command == "identifier")
            call.responder.resolve(ctx.identifier);
        else
            return false;
        return true;
    }
};

// The first variable with a usable value wins, in the order of the list. An empty result means
// that none had one, and os_values turns it into null.
std::string locale_tag() {
    // LANG-style "en_GB.UTF-8" becomes the BCP-47 tag "en-GB"; nothing set gives null.
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* n : names) {
        const char* v = std::getenv(n);
        // With LC_ALL set to "C" and LANG to "fr_FR.UTF-8", the loop moves on and gives "fr-FR".
        if (!v || !*v || std::string_view(v) == "C" || std::string_view(v) == "POSIX") continue;
        std::string tag(v);
        // Cuts at whichever mark comes first, so a modifier goes as well: "sr_RS@latin" becomes
        // "sr-RS".
        if (auto dot = tag.find_first_of(".@"); dot != std::string::npos) tag.erase(dot);
        for (char& c : tag)
            if (c == '_') c = '-';
        return tag;
    }
    return {};
}

}  // namespace

Json os_values() {
    // Zeroed first, so a failing uname leaves empty texts instead of stray memory.
    struct utsname u {};
    uname(&u);
    std::string arch = u.machine;
    if (arch == "amd64") arch = "x86_64";
    std::string locale = locale_tag();
    return Json{{"arch", arch},
                {"exe_extension", ""},
                {"family", "unix"},
                {"locale", locale.empty() ? Json(nullptr) : Json(locale)},
                {"os_type", "linux"},
                {"platform", "linux"},
                {"version", std::string(u.release)}};
}

// Every factory call makes a new object. For the updater this matters: the release found by a
// check lives in that instance, so the download must reach the same one.
std::shared_ptr<Plugin> make_opener_plugin() { return std::make_shared<OpenerPlugin>(); }
std::shared_ptr<Plugin> make_dialog_plugin() { return std::make_shared<DialogPlugin>(); }
std::shared_ptr<Plugin> make_updater_plugin() { return std::make_shared<UpdaterPlugin>(); }
std::shared_ptr<Plugin> make_process_plugin() { return std::make_shared<ProcessPlugin>(); }
std::shared_ptr<Plugin> make_os_plugin() { return std::make_shared<OsPlugin>(); }
std::shared_ptr<Plugin> make_app_plugin() { return std::make_shared<AppPlugin>(); }

}  // namespace corvane_shell
