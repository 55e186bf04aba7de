/*
 * Registers the page's SoundCloud commands, each a thin handler that reads its arguments, calls
 * the matching function and returns JSON. Token storage, the client id and the stop command run on
 * the main thread, while the sign-in wait, token requests and upload run as tasks.
 */
#include "soundcloud/soundcloud_commands.hpp"

#include "soundcloud/client_settings.hpp"
#include "soundcloud/oauth_listener.hpp"
#include "soundcloud/state.hpp"
#include "soundcloud/token_exchange.hpp"
#include "soundcloud/token_store.hpp"
#include "soundcloud/upload.hpp"

namespace corvane_lib::soundcloud {

using corvane_shell::App;
using corvane_shell::ArgReader;
using corvane_shell::Json;
using corvane_shell::Runs;

// Turns a malformed token record into an argument error under `key`. The catch branch returns
// nothing, so it relies on `fail` not returning.
SoundcloudTokens read_tokens(const ArgReader& a, std::string_view key) {
    try {
        return tokens_from_json(a.record(key));
    } catch (const std::invalid_argument& e) {
        a.fail(key, e.what());
    }
}

void register_soundcloud_commands(corvane_shell::CommandTable& table) {
    table.add("soundcloud_load_tokens", Runs::on_main_thread, [](App& app, const ArgReader&) {
        auto tokens = load_tokens(app.state<SoundcloudAuthState>());
        // Having no stored tokens is a normal answer, sent as JSON null.
        return tokens ? tokens_to_json(*tokens) : Json(nullptr);
    });
    table.add("soundcloud_save_tokens", Runs::on_main_thread, [](App& app, const ArgReader& a) {
        auto tokens = read_tokens(a, "tokens");
        save_tokens(app.state<SoundcloudAuthState>(), tokens);
        return Json(nullptr);
    });
    table.add("soundcloud_clear_tokens", Runs::on_main_thread, [](App& app, const ArgReader&) {
        clear_tokens(app.state<SoundcloudAuthState>());
        return Json(nullptr);
    });
    table.add("soundcloud_get_client_id", Runs::on_main_thread,
              [](App&, const ArgReader&) { return Json(resolve_client_id()); });
    // Runs as a task because it can wait the default 120 seconds, and the stop command must be
    // able to run meanwhile.
    table.add("soundcloud_start_oauth_server", Runs::as_task, [](App& app, const ArgReader& a) {
        // `state`, when the page sends one, ties the redirect to this sign-in.
        auto expected_state = a.opt_text("state");
        return Json(start_oauth_server(app.state<SoundcloudAuthState>(), expected_state));
    });
    // Only signals the listener and returns without waiting for it; the pending start command then
    // fails with "OAuth server stopped". A stopped `state` stays remembered, so a later start that
    // reuses it ends on binding: each sign-in needs a fresh value.
    table.add("soundcloud_stop_oauth_server", Runs::on_main_thread, [](App& app, const ArgReader& a) {
        // `state`, when the page sends one, also ends that sign-in's listener should it bind later.
        stop_oauth_server(app.state<SoundcloudAuthState>(), a.opt_text("state"));
        return Json(nullptr);
    });
    table.add("soundcloud_exchange_code", Runs::as_task, [](App&, const ArgReader& a) {
        std::string code = a.text("code");
        auto verifier = a.opt_text("codeVerifier");
        // The tokens go back to the caller with no save here; keeping them takes a separate
        // soundcloud_save_tokens call.
        return tokens_to_json(exchange_code(std::string(token_endpoint()), code, verifier));
    });
    table.add("soundcloud_refresh_token", Runs::as_task, [](App&, const ArgReader& a) {
        std::string refresh = a.text("refreshToken");
        return tokens_to_json(refresh_tokens(std::string(token_endpoint()), refresh));
    });
    // The fields are all read before the upload starts, and none is treated as optional here.
    table.add("soundcloud_upload_track", Runs::as_task, [](App&, const ArgReader& a) {
        UploadRequest r;
        r.access_token = a.text("accessToken");
        r.file_path = a.text("filePath");
        r.title = a.text("title");
        r.genre = a.text("genre");
        r.description = a.text("description");
        r.sharing = a.text("sharing");
        r.tags = a.text("tags");
        return upload_track(std::string(tracks_endpoint()), r);
    });
}

}  // namespace corvane_lib::soundcloud
