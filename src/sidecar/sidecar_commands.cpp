/*
 * Wires the page's relay, boot status and cancel commands to the supervisor functions, which share
 * one `SidecarState` held by the app.
 */
#include "sidecar/sidecar_commands.hpp"

#include "sidecar/relay.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/state.hpp"

namespace corvane_lib::sidecar {

using corvane_shell::App;
using corvane_shell::ArgReader;
using corvane_shell::Responder;
using corvane_shell::Runs;

void register_sidecar_commands(corvane_shell::CommandTable& table) {
    // Answered by the engine input's writer once the line is out: the task only queues it.
    table.add_answering("send_command", Runs::as_task, [](App& app, const ArgReader& a, const Responder& responder) {
        std::string payload = a.text("payload");
        // The callback keeps its own copy of the responder, because it may run after this handler
        // has returned. Success answers null.
        send_command(app, app.state<SidecarState>(), payload, [responder](std::optional<std::string> error) {
            if (error)
                responder.reject(*error);
            else
                responder.resolve(nullptr);
        });
    });
    table.add("get_boot_status", Runs::as_task,
              [](App& app, const ArgReader&) { return get_boot_status(app.state<SidecarState>()); });
    // Runs as a task since the cancel blocks for at least 50 ms; the null answer does not mean the
    // new engine is up.
    table.add("cancel_active_job", Runs::as_task, [](App& app, const ArgReader&) {
        cancel_active_job(app.handle());
        return Json(nullptr);
    });
}

}  // namespace corvane_lib::sidecar
