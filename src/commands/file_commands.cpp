#include "commands/file_commands.hpp"

#include "audio_meta/header_probe.hpp"
#include "commands/crash_report.hpp"
#include "commands/files.hpp"

#include <cmath>

namespace corvane_lib::commands {

using corvane_shell::App;
using corvane_shell::ArgReader;
using corvane_shell::CommandError;
using corvane_shell::Json;
using corvane_shell::Runs;

void register_file_commands(corvane_shell::CommandTable& table) {
    table.add("pick_file", Runs::as_task, [](App& app, const ArgReader&) { return pick_file(app); });
    table.add("read_bytes", Runs::on_main_thread, [](App&, const ArgReader& a) {
        std::string path = a.text("path");
        std::uint64_t offset = a.u64("offset");
        std::uint64_t len = a.u64("len");
        return Json(read_bytes(path, offset, len));
    });
    table.add("path_exists", Runs::as_task, [](App&, const ArgReader& a) { return Json(path_exists(a.text("path"))); });
    table.add("delete_file", Runs::on_main_thread, [](App&, const ArgReader& a) {
        delete_file(a.text("path"));
        return Json(nullptr);
    });
    table.add("get_temp_dir", Runs::on_main_thread, [](App&, const ArgReader&) { return Json(temp_dir_text()); });
    table.add("read_third_party_notices", Runs::on_main_thread, [](App& app, const ArgReader&) {
        const auto dir = app.path().resource_dir();
        return Json(read_notices(corvane_shell::folder(dir), CORVANE_PROJECT_RESOURCES));
    });
    table.add("prune_artifacts", Runs::on_main_thread, [](App& app, const ArgReader& a) {
        auto keep = a.texts("historyArtifactPaths");
        std::uint64_t max_bytes = a.u64("maxBytes");
        auto app_data = app.path().app_data_dir();
        auto* dir = corvane_shell::folder(app_data);
        if (!dir) throw CommandError(std::get<std::string>(app_data));
        return prune_artifacts_in(*dir / "artifacts", keep, max_bytes).to_json();
    });
    table.add("send_crash_report", Runs::on_main_thread, [](App&, const ArgReader& a) {
        CrashReport r;
        r.event_type = a.text("eventType");
        r.version = a.text("version");
        r.os = a.text("os");
        r.log = a.text("log");
        r.note = a.text("note");
        r.email = a.text("email");
        return Json(post_crash_report(std::string(crash_report_endpoint()), r));
    });
    table.add("read_audio_duration", Runs::as_task, [](App&, const ArgReader& a) {
        auto probe = audio_meta::probe_audio_header(a.text("path"));
        if (auto* error = std::get_if<std::string>(&probe)) throw CommandError(*error);
        if (std::holds_alternative<audio_meta::NoAnswer>(probe))
            throw CommandError("use sidecar probe_duration for this format");
        double secs = std::get<audio_meta::HeaderFacts>(probe).duration_secs;
        return std::isfinite(secs) ? Json(secs) : Json(nullptr);
    });
}

}  // namespace corvane_lib::commands
