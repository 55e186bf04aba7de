#include "commands/player_commands.hpp"

#include "audio_state/state.hpp"
#include "player/commands.hpp"
#include "player/state.hpp"

namespace corvane_lib::commands {
namespace {

using corvane_shell::App;
using corvane_shell::ArgReader;
using corvane_shell::CommandError;
using corvane_shell::Json;
using corvane_shell::Runs;

player::PlayerState& player_of(App& app) { return app.state<player::PlayerState>(); }

// The player's bodies report a failure as a text; commands report it as the one error type.
Json unit(const std::optional<std::string>& error) {
    if (error) throw CommandError(*error);
    return nullptr;
}

template <class T>
T value_of(player::CommandResult<T>&& r) {
    if (auto* e = std::get_if<std::string>(&r)) throw CommandError(*e);
    return std::get<T>(std::move(r));
}

Json send(App& app, player::EngineCommand cmd) { return unit(player_of(app).send(std::move(cmd))); }

/// Runs player jobs on the main thread through the shell.
player::MainThreadRunner on_main_thread(App& app) {
    return [handle = app.handle()](std::function<void()> job) { handle->run_on_main_thread(std::move(job)); };
}

}  // namespace

player::MasteredSource read_mastered(const ArgReader& a, std::string_view key) {
    auto r = player::read_mastered_source(a.record(key));
    if (auto* e = std::get_if<std::string>(&r)) a.fail(key, *e);
    return std::get<player::MasteredSource>(r);
}

void register_player_commands(corvane_shell::CommandTable& table) {
    table.add("player_load", Runs::as_task, [](App& app, const ArgReader& a) {
        std::string original = a.text("originalPath");
        player::MasteredSource mastered = read_mastered(a, "mastered");
        auto& store = app.state<audio_state::AudioBufferState>();
        return value_of(player::load_lanes(original, mastered, player_of(app), store)).to_json();
    });
    table.add("player_unload", Runs::as_task,
              [](App& app, const ArgReader&) { return unit(player::unload_lanes(player_of(app))); });
    table.add("player_swap_mastered", Runs::as_task, [](App& app, const ArgReader& a) {
        player::MasteredSource mastered = read_mastered(a, "mastered");
        auto& store = app.state<audio_state::AudioBufferState>();
        return value_of(player::swap_mastered_lane(mastered, player_of(app), store)).to_json();
    });
    table.add("player_set_device", Runs::as_task, [](App& app, const ArgReader& a) {
        auto id = a.opt_text("id");
        auto format = a.opt_text("sampleFormat");
        return unit(player::set_output_device(id, format, player_of(app)));
    });
    table.add("player_device_caps", Runs::as_task, [](App& app, const ArgReader& a) {
        auto id = a.opt_text("id");
        return value_of(player::request_device_caps(on_main_thread(app), *player_of(app).host, id)).to_json();
    });
    table.add("player_list_devices", Runs::as_task, [](App& app, const ArgReader&) {
        Json out = Json::array();
        for (const auto& d : value_of(player::request_device_list(on_main_thread(app), *player_of(app).host)))
            out.push_back(d.to_json());
        return out;
    });
    table.add("player_play", Runs::on_main_thread,
              [](App& app, const ArgReader&) { return send(app, player::Play{}); });
    table.add("player_pause", Runs::on_main_thread,
              [](App& app, const ArgReader&) { return send(app, player::Pause{}); });
    table.add("player_seek", Runs::on_main_thread, [](App& app, const ArgReader& a) {
        double secs = a.number("secs");
        return send(app, player::Seek{secs});
    });
    table.add("player_set_loop", Runs::on_main_thread, [](App& app, const ArgReader& a) {
        bool on = a.boolean("on");
        return send(app, player::SetLoop{on});
    });
    table.add("player_set_lane", Runs::on_main_thread, [](App& app, const ArgReader& a) {
        std::string lane = a.text("lane");
        // With the loop setting and a position, the three reach the audio thread as one change.
        auto loop = a.opt_boolean("loop");
        auto secs = a.opt_number("secs");
        if (lane != "a" && lane != "b") throw CommandError("bad lane: " + lane);
        return send(app, player::SetLane{lane == "a" ? 0u : 1u, loop, secs});
    });
    table.add("player_get_position", Runs::on_main_thread,
              [](App& app, const ArgReader&) { return player::player_status_snapshot(player_of(app)).to_json(); });
    table.add("player_watch_position", Runs::on_main_thread, [](App& app, const ArgReader& a) {
        corvane_shell::AppHandle handle = app.handle();
        auto channel = a.channel("channel");
        corvane_shell::Channel page(handle, channel.id);
        std::weak_ptr<corvane_shell::App> weak = handle;
        player::WatchPosition watch{[page](const Json& status) { page.send(status); },
                                    [weak](const std::string& event, const Json& payload) {
                                        if (auto owner = weak.lock()) owner->emit(event, payload);
                                    }};
        return send(app, std::move(watch));
    });
}

}  // namespace corvane_lib::commands
