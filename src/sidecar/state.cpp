/*
 * Holds the boot status operations and the events the supervisor sends to the page. Storing a
 * status and announcing it are separate steps: `set_boot_status` emits nothing and the emit
 * functions leave the cell alone, so a caller that needs both does both.
 */
#include "sidecar/state.hpp"

#include "shell/app.hpp"

namespace corvane_lib::sidecar {

Json drop_result_audio(corvane_shell::App&, Json data) {
    // `erase` by key throws on JSON that is not an object, so other values pass through unchanged;
    // a missing key is no error.
    if (data.is_object()) data.erase("audio_b64");
    return data;
}

void set_boot_status(BootStatusCell& cell, BootStatus status) {
    std::lock_guard lock(cell.mutex);
    cell.value = std::move(status);
    // Raised under the same lock as the value, so the watchdog can compare revisions and leave a
    // newer status alone.
    ++cell.revision;
}

std::pair<BootStatus, std::uint64_t> read_boot_status(BootStatusCell& cell) {
    std::lock_guard lock(cell.mutex);
    return {cell.value, cell.revision};
}

Json boot_status_json(const BootStatus& status) {
    Json j = Json::object();
    if (std::holds_alternative<Booting>(status)) {
        j["status"] = "booting";
    } else if (auto* r = std::get_if<Ready>(&status)) {
        j["status"] = "ready";
        j["version"] = r->version;
    } else if (auto* c = std::get_if<Crashed>(&status)) {
        j["status"] = "crashed";
        j["message"] = c->message;
    } else {
        // `Stalled` is the one alternative left, so `std::get` cannot throw here.
        j["status"] = "stalled";
        j["message"] = std::get<Stalled>(status).message;
    }
    return j;
}

// The replace handler turns invalid UTF-8 in a message into U+FFFD, where the default handler
// would throw.
std::string serialize_boot_status(const BootStatus& status) {
    // Compact; quotation mark, backslash and control characters escaped, the rest raw UTF-8.
    return boot_status_json(status).dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
// Builds a flat object, for instance {"event":"sidecar_crashed","message":"cancelled"}.
void emit_pair(corvane_shell::App& app, const char* event, const char* key, const std::string& value) {
    Json payload = Json::object();
    payload["event"] = event;
    payload[key] = value;
    app.emit(kSidecarEvent, std::move(payload));
}
}  // namespace

void emit_crashed(corvane_shell::App& app, const std::string& message) {
    emit_pair(app, "sidecar_crashed", "message", message);
}
void emit_stalled(corvane_shell::App& app, const std::string& message) {
    emit_pair(app, "sidecar_stalled", "message", message);
}
void emit_boot_phase(corvane_shell::App& app, const std::string& phase) {
    emit_pair(app, "boot_phase", "phase", phase);
}

}  // namespace corvane_lib::sidecar
