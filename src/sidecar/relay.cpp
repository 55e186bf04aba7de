#include "sidecar/relay.hpp"

#include "audio_state/state.hpp"

namespace corvane_lib::sidecar {

bool is_job_command(const Json& request) {
  if (!request.is_object()) return false;
  auto name = request.find("cmd");
  if (name == request.end()) name = request.find("method");
  if (name == request.end() || !name->is_string()) return false;
  const auto& text = name->get_ref<const std::string&>();
  return text == "master" || text == "render" || text == "analyze" || text == "cleanup" || text == "measure";
}

std::optional<std::string> send_command(corvane_shell::App& app, SidecarState& state, const std::string& payload) {
  if (auto lf = payload.find('\n'); lf != std::string::npos && lf + 1 != payload.size())
    return std::string("request refused: the payload holds a line feed before its end");

  Json request = Json::parse(payload, nullptr, false); // not JSON: sent as it is, no bookkeeping
  if (!request.is_discarded() && is_job_command(request)) {
    const Json& name = request.contains("cmd") ? request["cmd"] : request["method"];
    if (name == "master" || name == "render") {
      app.state<audio_state::AudioBufferState>().clear();
      app.state<audio_state::AudioState>().clear();
    }
    state.busy->store(true);
  }

  // Held from the first byte to the flush, so concurrent requests never interleave.
  std::lock_guard lock(state.stdin_pipe->mutex);
  PipeWriter* writer = state.stdin_pipe->value.get();
  if (!writer) return std::string("sidecar not ready");
  if (auto e = writer->write_all(payload)) return e;
  if (payload.empty() || payload.back() != '\n')
    if (auto e = writer->write_all("\n")) return e;
  return writer->flush();
}

Json get_boot_status(SidecarState& state) { return boot_status_json(read_boot_status(*state.boot_status).first); }

} // namespace corvane_lib::sidecar
