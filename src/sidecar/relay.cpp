#include "sidecar/relay.hpp"

#include "audio_state/state.hpp"

#include <future>

namespace corvane_lib::sidecar {

bool is_job_command(const Json& request) {
    if (!request.is_object()) return false;
    auto name = request.find("cmd");
    if (name == request.end()) name = request.find("method");
    if (name == request.end() || !name->is_string()) return false;
    const auto& text = name->get_ref<const std::string&>();
    return text == "master" || text == "render" || text == "analyze" || text == "cleanup" || text == "measure";
}

void send_command(corvane_shell::App& app, SidecarState& state, const std::string& payload, EngineInput::Done done) {
    if (auto lf = payload.find('\n'); lf != std::string::npos && lf + 1 != payload.size())
        return done(std::string("request refused: the payload holds a line feed before its end"));

    Json request = Json::parse(payload, nullptr, false);  // not JSON: sent as it is, no bookkeeping
    if (!request.is_discarded() && is_job_command(request)) {
        const Json& name = request.contains("cmd") ? request["cmd"] : request["method"];
        if (name == "master" || name == "render") {
            app.state<audio_state::AudioBufferState>().clear();
            app.state<audio_state::AudioState>().clear();
        }
        state.busy->store(true);
    }

    std::string line = payload;
    if (line.empty() || line.back() != '\n') line += '\n';
    // Held only while the line is queued: the order of the calls is the order on the pipe.
    std::lock_guard lock(state.stdin_pipe->mutex);
    EngineInput* input = state.stdin_pipe->value.get();
    if (!input) return done(std::string("sidecar not ready"));
    input->submit(std::move(line), std::move(done));
}

std::optional<std::string> send_command(corvane_shell::App& app, SidecarState& state, const std::string& payload) {
    std::promise<std::optional<std::string>> outcome;
    auto written = outcome.get_future();
    send_command(app, state, payload,
                 [&outcome](std::optional<std::string> error) { outcome.set_value(std::move(error)); });
    return written.get();
}

Json get_boot_status(SidecarState& state) { return boot_status_json(read_boot_status(*state.boot_status).first); }

}  // namespace corvane_lib::sidecar
