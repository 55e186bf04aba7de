#include "sidecar/readers.hpp"

#include "logging/log.hpp"
#include "platform/build_info.hpp"
#include "platform/utf8.hpp"
#include "sidecar/spawn.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace corvane_lib::sidecar {
namespace {

using corvane_shell::App;

// The code point starting at `p` (valid UTF-8) and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t p) {
    auto b = static_cast<unsigned char>(s[p]);
    if (b < 0x80) return {b, 1};
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (0x3F >> (n - 1));
    for (std::size_t i = 1; i < n && p + i < s.size(); ++i)
        c = (c << 6) | (static_cast<unsigned char>(s[p + i]) & 0x3F);
    return {c, n};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void set_status(SidecarState& state, BootStatus status) { set_boot_status(*state.boot_status, std::move(status)); }

void crash(App& app, SidecarState& state, const std::string& message) {
    set_status(state, Crashed{message});
    emit_crashed(app, message);
}

// Takes the engine out of its slot and stops it: kill, then reap when the kill was accepted.
void stop_engine(SidecarState& state) {
    std::lock_guard lock(state.child->mutex);
    std::unique_ptr<EngineProcess> child = std::move(state.child->value);
    if (!child) return;
    if (!child->kill()) child->wait();
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, n] = decode_at(text, begin);
        if (!is_white_space(c)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && is_continuation(text[start])) --start;
        if (!is_white_space(decode_at(text, start).first)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string quote_line(std::string_view text) {
    if (text.size() <= kQuotedLineBytes) return std::string(text);
    std::size_t cut = kQuotedLineBytes;
    while (cut > 0 && is_continuation(text[cut])) --cut;
    return std::string(text.substr(0, cut)) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

bool nesting_within(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

Json sorted_keys(Json value) {
    if (value.is_array()) {
        for (auto& element : value) element = sorted_keys(std::move(element));
        return value;
    }
    if (!value.is_object()) return value;
    std::vector<std::pair<std::string, Json>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it)
        members.emplace_back(it.key(), sorted_keys(std::move(it.value())));
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (auto& [key, member] : members) out.emplace(std::move(key), std::move(member));
    return out;
}

void handle_stdout_line(App& app, SidecarState& state, std::string_view raw) {
    // The engine writes ASCII; only a line that is not valid UTF-8 is copied to repair it.
    std::string repaired;
    if (!g_utf8_validate_len(raw.data(), raw.size(), nullptr)) repaired = platform::utf8_lossy(raw);
    const std::string_view line = trim_white_space(repaired.empty() ? raw : std::string_view(repaired));
    if (line.empty()) return;  // a blank line is no activity and sends nothing
    state.stall_watch->touch();

    Json value =
        nesting_within(line, kMaxLineDepth) ? Json::parse(line, nullptr, false) : Json(Json::value_t::discarded);
    if (value.is_discarded()) {
        const std::string message = "malformed line: " + quote_line(line);
        logging::append_log_line(app, "[shell] sidecar " + message);
        crash(app, state, message);  // the engine keeps running; later lines are read as usual
        return;
    }

    const Json* event = value.is_object() && value.contains("event") ? &value["event"] : nullptr;
    if (event && event->is_string()) {
        const std::string& name = event->get_ref<const std::string&>();
        if (name == "result") {
            state.busy->store(false);
            auto data = value.find("data");
            if (data != value.end() && data->is_object() &&
                (data->contains("streaming_render") || data->contains("audio_b64")))
                *data = state.absorb_result_audio(app, std::move(*data));
        } else if (name == "error") {
            state.busy->store(false);
        } else if (name == "ready") {
            auto v = value.find("version");
            const std::string version = v != value.end() && v->is_string() ? v->get<std::string>() : std::string();
            logging::append_log_line(app, "[shell] sidecar ready (v" + version + ")");
            if (version == kAppVersion) {
                state.respawned_once->store(false);
                set_status(state, Ready{version});
            } else {
                const std::string message = "audio engine version " + version + " does not match app version " +
                                            std::string(kAppVersion) + " - reinstall";
                logging::append_log_line(app, "[shell] " + message);
                set_status(state, Crashed{message});
                state.respawned_once->store(true);
                stop_engine(state);
                emit_crashed(app, message);
                return;  // this `ready` is not forwarded
            }
        }
    }
    app.emit(kSidecarEvent, sorted_keys(std::move(value)));
}

EndAction handle_stdout_end(App& app, SidecarState& state, std::uint64_t generation) {
    logging::append_log_line(app, "[shell] sidecar stdout closed");
    // "stopping" first: a cancel sets it, and its fresh start counts itself before clearing it.
    // Read the other way round, a reader delayed between the two reads would find neither set
    // and report the fresh engine as crashed.
    const bool stopping = state.stopping->load();
    if (state.between_end_checks) state.between_end_checks();
    const bool superseded = state.spawn_count->load() != generation;
    if (!stopping && !superseded) {
        // The lock is held during the wait: a cancel or a version stop that holds it first makes
        // this reader find the slot empty. A start that came meanwhile owns the slot's engine.
        std::lock_guard lock(state.child->mutex);
        std::unique_ptr<EngineProcess> child;
        if (state.spawn_count->load() == generation) child = std::move(state.child->value);
        if (child) {
            auto waited = child->wait();
            logging::append_log_line(app, waited.ok ? "[shell] sidecar exit status: " + waited.text
                                                    : "[shell] sidecar wait failed: " + waited.text);
        }
    }
    const BootStatus status = read_boot_status(*state.boot_status).first;
    const bool booting = std::holds_alternative<Booting>(status);
    // The swap uses up the early respawn even when the reader then ends quietly.
    const bool old = booting ? state.respawned_once->exchange(true) : state.respawned_once->load();

    if (stopping || superseded) return EndAction::Quiet;
    if (std::holds_alternative<Crashed>(status) || std::holds_alternative<Stalled>(status)) return EndAction::Quiet;
    if (std::holds_alternative<Ready>(status) || old) {
        crash(app, state, "stdout closed");
        return EndAction::Crashed;
    }
    logging::append_log_line(app, "[shell] sidecar died before ready - respawning once");
    return EndAction::Respawn;
}

void handle_stderr_line(App& app, SidecarState& state, std::string_view line) {
    state.stall_watch->touch();  // every line counts, blank ones too
    const std::string message = "[sidecar stderr] " + platform::utf8_lossy(line);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    logging::append_log_line(app, message);
    if (line.find("[sidecar] boot:") != std::string_view::npos &&
        line.find("importing DSP libs") != std::string_view::npos)
        emit_boot_phase(app, "imports");
}

void start_readers(corvane_shell::AppHandle app, std::shared_ptr<SidecarState> state, Fd stdout_fd, Fd stderr_fd,
                   std::uint64_t generation) {
    std::thread([app, state, fd = std::move(stdout_fd), generation]() mutable {
        LineReader reader(std::move(fd));
        while (auto line = reader.next()) {
            try {
                handle_stdout_line(*app, *state, *line);
            } catch (const std::exception& e) {
                // Out of memory on a huge line, say: that line is lost, the engine is still read, so
                // it never blocks on a full pipe.
                logging::append_log_line(*app, std::string("[shell] sidecar line dropped: ") + e.what());
            }
        }
        if (handle_stdout_end(*app, *state, generation) == EndAction::Respawn) spawn_sidecar(app);
    }).detach();
    std::thread([app, state, fd = std::move(stderr_fd)]() mutable {
        LineReader reader(std::move(fd));
        while (auto line = reader.next()) handle_stderr_line(*app, *state, *line);
    }).detach();
}

}  // namespace corvane_lib::sidecar
