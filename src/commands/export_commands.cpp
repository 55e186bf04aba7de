#include "commands/export_commands.hpp"

#include "audio_state/state.hpp"
#include "commands/audio_state_commands.hpp"
#include "commands/exports.hpp"

namespace corvane_lib::commands {

using corvane_shell::App;
using corvane_shell::ArgReader;
using corvane_shell::Json;
using corvane_shell::Runs;

void register_export_commands(corvane_shell::CommandTable& table) {
    table.add("export_mastered", Runs::on_main_thread, [](App& app, const ArgReader& a) {
        std::string path = a.text("path");
        auto bit_depth = a.opt_u16("bitDepth");
        auto format = a.opt_text("format");
        auto dither = a.opt_boolean("dither");
        auto& store = app.state<audio_state::AudioBufferState>();
        return Json(export_mastered(store, path, bit_depth, format, dither));
    });
    table.add("export_mastered_wav", Runs::on_main_thread, [](App& app, const ArgReader& a) {
        std::string path = a.text("path");
        auto bit_depth = a.opt_u16("bitDepth");
        auto dither = a.opt_boolean("dither");
        auto& store = app.state<audio_state::AudioBufferState>();
        return Json(export_mastered_wav(store, path, bit_depth, dither));
    });
    table.add("export_mastered_temp_wav", Runs::on_main_thread, [](App& app, const ArgReader&) {
        auto& store = app.state<audio_state::AudioBufferState>();
        return Json(export_mastered_temp_wav(store, corvane_shell::PathService::temp_dir()));
    });
    table.add("get_audio_state", Runs::on_main_thread,
              [](App& app, const ArgReader&) { return audio_state_snapshot(app.state<audio_state::AudioState>()); });
    table.add("set_exported_path", Runs::on_main_thread, [](App& app, const ArgReader& a) {
        std::string path = a.text("path");
        app.state<audio_state::AudioState>().set_exported_path(std::move(path));
        return Json(nullptr);
    });
}

}  // namespace corvane_lib::commands
