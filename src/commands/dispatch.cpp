#include "commands/dispatch.hpp"


#include <cmath>
#include <exception>
#include <map>

#include "audio_meta/header_probe.hpp"
#include "audio_state/state.hpp"
#include "commands/audio_state_commands.hpp"
#include "commands/crash_report.hpp"
#include "commands/exports.hpp"
#include "commands/failure.hpp"
#include "commands/files.hpp"
#include "logging/log.hpp"
#include "player/commands.hpp"
#include "sidecar/relay.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/state.hpp"
#include "soundcloud/client_settings.hpp"
#include "soundcloud/oauth_listener.hpp"
#include "soundcloud/token_exchange.hpp"
#include "soundcloud/token_store.hpp"
#include "soundcloud/upload.hpp"

namespace corvane_lib::commands {
namespace {

using corvane_shell::App;
using corvane_shell::ArgReader;
using corvane_shell::Json;

/// A body's answer: a JSON value or a plain failure text.
struct Answer {
  bool ok = true;
  Json value;
  std::string error;
  static Answer value_of(Json v) { return Answer{true, std::move(v), {}}; }
  static Answer failure(std::string text) { return Answer{false, nullptr, std::move(text)}; }
  static Answer unit(const std::optional<std::string>& error) { return error ? failure(*error) : value_of(nullptr); }
};

using Body = Answer (*)(App&, const ArgReader&);

struct Entry {
  std::string_view name;
  bool async;
  Body body;
};

// Runs a SoundCloud body; its failure text goes to the page unchanged.
template <class Body>
Answer soundcloud_answer(Body&& body) {
  try {
    return Answer::value_of(body());
  } catch (const soundcloud::SoundcloudError& e) {
    return Answer::failure(e.what());
  }
}

player::PlayerState& player_of(App& app) { return app.state<player::PlayerState>(); }

Answer player_send(App& app, player::EngineCommand cmd) { return Answer::unit(player_of(app).send(std::move(cmd))); }

template <class T> Answer player_answer(const player::CommandResult<T>& r) {
  if (auto* e = std::get_if<std::string>(&r)) return Answer::failure(*e);
  return Answer::value_of(std::get<T>(r).to_json());
}

/// Runs player jobs on the main thread through the shell.
player::MainThreadRunner on_main_thread(App& app) {
  return [handle = app.handle()](std::function<void()> job) { handle->run_on_main_thread(std::move(job)); };
}

const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = {
      {"pick_file", true, [](App& app, const ArgReader&) { return Answer::value_of(pick_file(app)); }},
      {"read_bytes", false, [](App&, const ArgReader& a) {
         std::string path = a.text("path");
         std::uint64_t offset = a.u64("offset");
         std::uint64_t len = a.u64("len");
         return Answer::value_of(Json(read_bytes(path, offset, len)));
       }},
      {"path_exists", true, [](App&, const ArgReader& a) { return Answer::value_of(path_exists(a.text("path"))); }},
      {"delete_file", false, [](App&, const ArgReader& a) {
         delete_file(a.text("path"));
         return Answer::value_of(nullptr);
       }},
      {"get_temp_dir", false, [](App&, const ArgReader&) { return Answer::value_of(temp_dir_text()); }},
      {"read_third_party_notices", false, [](App& app, const ArgReader&) {
         const auto dir = app.path().resource_dir();
         return Answer::value_of(read_notices(corvane_shell::folder(dir), CORVANE_PROJECT_RESOURCES));
       }},
      {"prune_artifacts", false, [](App& app, const ArgReader& a) {
         auto keep = a.texts("historyArtifactPaths");
         std::uint64_t max_bytes = a.u64("maxBytes");
         auto app_data = app.path().app_data_dir();
         auto* dir = corvane_shell::folder(app_data);
         if (!dir) return Answer::failure(std::get<std::string>(app_data));
         return Answer::value_of(prune_artifacts_in(*dir / "artifacts", keep, max_bytes).to_json());
       }},
      {"read_log_tail", false, [](App& app, const ArgReader& a) {
         auto max_bytes = a.opt_u64("maxBytes").value_or(logging::kDefaultTailBytes);
         return Answer::value_of(logging::read_log_tail(app, max_bytes));
       }},
      {"send_crash_report", false, [](App&, const ArgReader& a) {
         CrashReport r;
         r.event_type = a.text("eventType");
         r.version = a.text("version");
         r.os = a.text("os");
         r.log = a.text("log");
         r.note = a.text("note");
         r.email = a.text("email");
         return Answer::value_of(post_crash_report(std::string(crash_report_endpoint()), r));
       }},
      {"read_audio_duration", true, [](App&, const ArgReader& a) {
         auto probe = audio_meta::probe_audio_header(a.text("path"));
         if (auto* error = std::get_if<std::string>(&probe)) return Answer::failure(*error);
         if (std::holds_alternative<audio_meta::NoAnswer>(probe))
           return Answer::failure("use sidecar probe_duration for this format");
         double secs = std::get<audio_meta::HeaderFacts>(probe).duration_secs;
         return Answer::value_of(std::isfinite(secs) ? Json(secs) : Json(nullptr));
       }},
      {"export_mastered", false, [](App& app, const ArgReader& a) {
         std::string path = a.text("path");
         auto bit_depth = a.opt_u16("bitDepth");
         auto format = a.opt_text("format");
         auto dither = a.opt_boolean("dither");
         auto& store = app.state<audio_state::AudioBufferState>();
         return Answer::value_of(export_mastered(store, path, bit_depth, format, dither));
       }},
      {"export_mastered_wav", false, [](App& app, const ArgReader& a) {
         std::string path = a.text("path");
         auto bit_depth = a.opt_u16("bitDepth");
         auto dither = a.opt_boolean("dither");
         auto& store = app.state<audio_state::AudioBufferState>();
         return Answer::value_of(export_mastered_wav(store, path, bit_depth, dither));
       }},
      {"export_mastered_temp_wav", false, [](App& app, const ArgReader&) {
         auto& store = app.state<audio_state::AudioBufferState>();
         return Answer::value_of(export_mastered_temp_wav(store, corvane_shell::PathService::temp_dir()));
       }},
      {"get_audio_state", false, [](App& app, const ArgReader&) {
         return Answer::value_of(audio_state_snapshot(app.state<audio_state::AudioState>()));
       }},
      {"set_exported_path", false, [](App& app, const ArgReader& a) {
         std::string path = a.text("path");
         app.state<audio_state::AudioState>().set_exported_path(std::move(path));
         return Answer::value_of(nullptr);
       }},
      {"send_command", true, [](App& app, const ArgReader& a) {
         std::string payload = a.text("payload");
         auto& state = app.state<sidecar::SidecarState>();
         return Answer::unit(sidecar::send_command(app, state, payload));
       }},
      {"get_boot_status", true, [](App& app, const ArgReader&) {
         return Answer::value_of(sidecar::get_boot_status(app.state<sidecar::SidecarState>()));
       }},
      {"cancel_active_job", true, [](App& app, const ArgReader&) {
         sidecar::cancel_active_job(app.handle());
         return Answer::value_of(nullptr);
       }},
      {"player_load", true, [](App& app, const ArgReader& a) {
         std::string original = a.text("originalPath");
         player::MasteredSource mastered = read_mastered(a, "mastered");
         return player_answer(player::load_lanes(original, mastered, player_of(app), app.state<audio_state::AudioBufferState>()));
       }},
      {"player_unload", true, [](App& app, const ArgReader&) {
         return Answer::unit(player::unload_lanes(player_of(app)));
       }},
      {"player_swap_mastered", true, [](App& app, const ArgReader& a) {
         player::MasteredSource mastered = read_mastered(a, "mastered");
         return player_answer(player::swap_mastered_lane(mastered, player_of(app), app.state<audio_state::AudioBufferState>()));
       }},
      {"player_set_device", true, [](App& app, const ArgReader& a) {
         auto id = a.opt_text("id");
         auto format = a.opt_text("sampleFormat");
         return Answer::unit(player::set_output_device(id, format, player_of(app)));
       }},
      {"player_device_caps", true, [](App& app, const ArgReader& a) {
         auto id = a.opt_text("id");
         return player_answer(player::request_device_caps(on_main_thread(app), *player_of(app).host, id));
       }},
      {"player_list_devices", true, [](App& app, const ArgReader&) {
         auto list = player::request_device_list(on_main_thread(app), *player_of(app).host);
         if (auto* e = std::get_if<std::string>(&list)) return Answer::failure(*e);
         Json out = Json::array();
         for (const auto& d : std::get<std::vector<player::OutputDeviceInfo>>(list)) out.push_back(d.to_json());
         return Answer::value_of(std::move(out));
       }},
      {"player_play", false, [](App& app, const ArgReader&) { return player_send(app, player::Play{}); }},
      {"player_pause", false, [](App& app, const ArgReader&) { return player_send(app, player::Pause{}); }},
      {"player_seek", false, [](App& app, const ArgReader& a) {
         double secs = a.number("secs");
         return player_send(app, player::Seek{secs});
       }},
      {"player_set_loop", false, [](App& app, const ArgReader& a) {
         bool on = a.boolean("on");
         return player_send(app, player::SetLoop{on});
       }},
      {"player_set_lane", false, [](App& app, const ArgReader& a) {
         std::string lane = a.text("lane");
         auto& player = player_of(app);
         if (lane != "a" && lane != "b") return Answer::failure("bad lane: " + lane);
         return Answer::unit(player.send(player::SetLane{lane == "a" ? 0u : 1u}));
       }},
      {"player_get_position", false, [](App& app, const ArgReader&) {
         return Answer::value_of(player::player_status_snapshot(player_of(app)).to_json());
       }},
      {"player_watch_position", false, [](App& app, const ArgReader& a) {
         corvane_shell::AppHandle handle = app.handle();
         auto channel = a.channel("channel");
         corvane_shell::Channel page(handle, channel.id);
         std::weak_ptr<corvane_shell::App> weak = handle;
         player::WatchPosition watch{
             [page](const Json& status) { page.send(status); },
             [weak](const std::string& event, const Json& payload) {
               if (auto owner = weak.lock()) owner->emit(event, payload);
             }};
         return player_send(app, std::move(watch));
       }},
      {"soundcloud_load_tokens", false, [](App& app, const ArgReader&) {
         return soundcloud_answer([&] {
           auto tokens = soundcloud::load_tokens(app.state<soundcloud::SoundcloudAuthState>());
           return tokens ? soundcloud::tokens_to_json(*tokens) : Json(nullptr);
         });
       }},
      {"soundcloud_save_tokens", false, [](App& app, const ArgReader& a) {
         auto tokens = read_tokens(a, "tokens");
         return soundcloud_answer([&] {
           soundcloud::save_tokens(app.state<soundcloud::SoundcloudAuthState>(), tokens);
           return Json(nullptr);
         });
       }},
      {"soundcloud_clear_tokens", false, [](App& app, const ArgReader&) {
         return soundcloud_answer([&] {
           soundcloud::clear_tokens(app.state<soundcloud::SoundcloudAuthState>());
           return Json(nullptr);
         });
       }},
      {"soundcloud_get_client_id", false, [](App&, const ArgReader&) {
         return Answer::value_of(soundcloud::resolve_client_id());
       }},
      {"soundcloud_start_oauth_server", true, [](App& app, const ArgReader& a) {
         // `state`, when the page sends one, ties the redirect to this sign-in.
         auto expected_state = a.opt_text("state");
         return soundcloud_answer([&] {
           return Json(soundcloud::start_oauth_server(app.state<soundcloud::SoundcloudAuthState>(), expected_state));
         });
       }},
      {"soundcloud_stop_oauth_server", false, [](App& app, const ArgReader&) {
         soundcloud::stop_oauth_server(app.state<soundcloud::SoundcloudAuthState>());
         return Answer::value_of(nullptr);
       }},
      {"soundcloud_exchange_code", true, [](App&, const ArgReader& a) {
         std::string code = a.text("code");
         auto verifier = a.opt_text("codeVerifier");
         return soundcloud_answer([&] {
           return soundcloud::tokens_to_json(
               soundcloud::exchange_code(std::string(soundcloud::token_endpoint()), code, verifier));
         });
       }},
      {"soundcloud_refresh_token", true, [](App&, const ArgReader& a) {
         std::string refresh = a.text("refreshToken");
         return soundcloud_answer([&] {
           return soundcloud::tokens_to_json(
               soundcloud::refresh_tokens(std::string(soundcloud::token_endpoint()), refresh));
         });
       }},
      {"soundcloud_upload_track", true, [](App&, const ArgReader& a) {
         soundcloud::UploadRequest r;
         r.access_token = a.text("accessToken");
         r.file_path = a.text("filePath");
         r.title = a.text("title");
         r.genre = a.text("genre");
         r.description = a.text("description");
         r.sharing = a.text("sharing");
         r.tags = a.text("tags");
         return soundcloud_answer([&] { return soundcloud::upload_track(std::string(soundcloud::tracks_endpoint()), r); });
       }},
  };
  return table;
}

const Entry* find_entry(std::string_view name) {
  static const std::map<std::string_view, const Entry*> index = [] {
    std::map<std::string_view, const Entry*> m;
    for (const auto& e : entries()) m.emplace(e.name, &e);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Reads the arguments, runs the body and answers the call once.
void run_entry(const Entry& entry, App& app, corvane_shell::CommandCall& call) {
  ArgReader args(entry.name, call.body);
  Answer answer;
  try {
    answer = entry.body(app, args);
  } catch (const corvane_shell::ArgRejection& r) {
    answer = Answer::failure(r.what());
  } catch (const CommandFailure& f) {
    answer = Answer::failure(f.what());
  } catch (const std::exception& e) {
    answer = Answer::failure(std::string("internal error in ") + std::string(entry.name) + ": " + e.what());
  }
  if (answer.ok) call.responder.resolve(std::move(answer.value));
  else call.responder.reject(answer.error);
}

} // namespace

bool dispatch_command(App& app, corvane_shell::CommandCall&& call) {
  const Entry* entry = find_entry(call.name);
  if (!entry) return false;
  if (!entry->async) {
    run_entry(*entry, app, call);
    return true;
  }
  app.spawn([entry, handle = app.handle(), call = std::move(call)]() mutable { run_entry(*entry, *handle, call); });
  return true;
}

const std::vector<CommandInfo>& command_table() {
  static const std::vector<CommandInfo> infos = [] {
    std::vector<CommandInfo> v;
    for (const auto& e : entries()) v.push_back({e.name, e.async});
    return v;
  }();
  return infos;
}

player::MasteredSource read_mastered(const ArgReader& a, std::string_view key) {
  auto r = player::read_mastered_source(a.record(key));
  if (auto* e = std::get_if<std::string>(&r)) a.fail(key, *e);
  return std::get<player::MasteredSource>(r);
}

soundcloud::SoundcloudTokens read_tokens(const ArgReader& a, std::string_view key) {
  try {
    return soundcloud::tokens_from_json(a.record(key));
  } catch (const std::invalid_argument& e) {
    a.fail(key, e.what());
  }
}

} // namespace corvane_lib::commands
