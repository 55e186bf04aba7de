/*
 * Finds the engine program, builds its environment, starts it and replaces it on a cancel. A start
 * runs as a task under `start_mutex`: it resets the shared state, spawns the process, stores its
 * input and its handle in their cells and only then starts the readers. A cancel empties those
 * cells and queues a new start, so both paths end in `run_sidecar`.
 */
#include "sidecar/spawn.hpp"

#include "logging/log.hpp"
#include "platform/utf8.hpp"
#include "sidecar/readers.hpp"
#include "sidecar/state.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

extern char** environ;

namespace corvane_lib::sidecar {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        // Where plain char is signed, the bytes of a multi-byte UTF-8 character are negative and
        // would pass the `< 0x20` test below; as unsigned they are 128 or more and are copied
        // unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

// Without a base folder the result is the bare leaf, a relative path that depends on the working
// directory of whoever opens it.
fs::path folder_or(const corvane_shell::PathResult& base, const char* leaf) {
    if (auto* p = corvane_shell::folder(base)) return *p / leaf;
    return leaf;
}

}  // namespace

bool development_engine_build() {
#ifdef CORVANE_DEV_SIDECAR_PATH
    return true;
#else
    return false;
#endif
}

SidecarCommand resolve_sidecar_command(const char* override_value, const corvane_shell::PathResult& resource_dir) {
#ifdef CORVANE_DEV_SIDECAR_PATH
    // An override that is not valid UTF-8 is changed by the lossy conversion, fails the comparison
    // and is passed over, so the search below goes on.
    if (override_value && platform::utf8_lossy(override_value) == override_value) return {override_value, {}};
#else
    (void)override_value;  // a release build starts only its installed engine
#endif
    std::vector<fs::path> candidates;
    if (auto* dir = corvane_shell::folder(resource_dir)) {
        candidates = {*dir / "resources" / "velmora-sidecar", *dir / "resources" / "velmora-sidecar.exe",
                      *dir / "velmora-sidecar", *dir / "velmora-sidecar.exe"};
        for (const auto& c : candidates) {
            // With the error code overload, a path that cannot be examined counts as absent
            // instead of throwing.
            std::error_code ec;
            if (fs::exists(c, ec)) return {platform::utf8_lossy(c.string()), {}};
        }
    }
#ifdef CORVANE_DEV_SIDECAR_PATH
    return {CORVANE_DEV_SIDECAR_PATH, {}};
#else
    // Without a resource folder there is no candidate either, and the program name is empty.
    return {candidates.empty() ? std::string() : candidates.front().string(), {}};
#endif
}

SidecarCommand resolve_sidecar_command(const corvane_shell::App& app) {
    return resolve_sidecar_command(std::getenv(kEngineOverrideVariable), app.path().resource_dir());
}

std::vector<std::string> engine_environment(const std::vector<std::string>& inherited,
                                            const corvane_shell::PathResult& data_dir,
                                            const corvane_shell::PathResult& local_data_dir) {
    // Matches the whole variable name: "VELMORA_CACHE_DIR=/x" matches `kCacheVariable`, while
    // "VELMORA_CACHE_DIR_OLD=/x" has an underscore where the equals sign must be. The size test
    // comes first so that the index stays inside the entry.
    auto named = [](const std::string& entry, std::string_view name) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    };
    std::vector<std::string> env;
    for (const auto& e : inherited) {
        if (e.starts_with("SOUNDCLOUD_")) continue;  // the account's secrets stay with the desktop program
        // Inherited values of the three variables are dropped here, so the ones appended below are
        // not second entries under the same name.
        if (named(e, kUnbufferedVariable) || named(e, kCacheVariable) || named(e, kArtifactVariable)) continue;
        env.push_back(e);
    }
    env.push_back(std::string(kUnbufferedVariable) + "=1");
    env.push_back(std::string(kCacheVariable) + "=" + folder_or(local_data_dir, kCacheFolderName).string());
    env.push_back(std::string(kArtifactVariable) + "=" + folder_or(data_dir, "artifacts").string());
    return env;
}

std::string spawn_log_line(const SidecarCommand& command) {
    std::string args = "[";
    // Only arguments after the first get a separator, so two arguments a and b give ["a", "b"] and
    // none gives [].
    for (std::size_t i = 0; i < command.args.size(); ++i) args += (i ? ", " : "") + quoted(command.args[i]);
    return "[shell] spawning sidecar: " + command.program + " " + args + "]";
}

void spawn_sidecar(corvane_shell::AppHandle app) {
    // Must precede any write to an engine: with the signal ignored, writing to a dead engine
    // returns an error instead of ending this program.
    ignore_sigpipe();
    // The reference is taken first because the capture below moves the handle away.
    corvane_shell::App& a = *app;
    a.spawn([app = std::move(app)] { run_sidecar(app); });
}

void run_sidecar(const corvane_shell::AppHandle& app) {
    auto state = app->state_ptr<SidecarState>();
    std::lock_guard start(*state->start_mutex);

    // `fetch_add` returns the old count, so the first start is generation 1. The readers receive
    // this number and can tell their engine from a later one.
    const std::uint64_t generation = state->spawn_count->fetch_add(1) + 1;
    // Comes before the `Booting` status. The other way round, after ten idle minutes the watchdog
    // could see a boot with 600 s of silence, above its 180 s limit, and report a stall at once.
    state->stall_watch->touch();
    set_boot_status(*state->boot_status, Booting{});
    state->stopping->store(false);

    const SidecarCommand command = resolve_sidecar_command(*app);
    logging::append_log_line(*app, spawn_log_line(command));
    auto env = engine_environment(current_environment(), app->path().app_data_dir(), app->path().app_local_data_dir());
    auto started = EngineProcess::spawn(command.program, command.args, env);
    if (auto* failure = std::get_if<std::string>(&started)) {
        const std::string message = "spawn failed: " + *failure;
        logging::append_log_line(*app, "[shell] sidecar " + message);
        // The status is stored before the event goes out, so a page that asks for it on receiving
        // the event already reads the crash.
        set_boot_status(*state->boot_status, Crashed{message});
        emit_crashed(*app, message);
        return;  // nothing retried; the slots keep what they held
    }
    auto& s = std::get<EngineProcess::Started>(started);
    {
        // The input and child cells are locked one after the other, never together, as the locking
        // rule in state.hpp demands.
        std::lock_guard lock(state->stdin_pipe->mutex);
        state->stdin_pipe->value =
            std::make_unique<EngineInput>(std::move(s.stdin_fd));  // closes the previous engine's input
    }
    {
        std::lock_guard lock(state->child->mutex);
        state->child->value = std::move(s.process);  // kills and reaps a previous engine still there
    }
    // Comes last, so the readers begin with this engine's input and handle already in place.
    start_readers(app, state, std::move(s.stdout_fd), std::move(s.stderr_fd), generation);
}

// Works without a running engine too: the empty cells are skipped over and a fresh start still
// follows.
void cancel_active_job(const corvane_shell::AppHandle& app) {
    auto state = app->state_ptr<SidecarState>();
    // Raised before the kill, so whoever sees the engine's output end because of it finds the flag
    // already set. The next `run_sidecar` lowers it.
    state->stopping->store(true);
    state->busy->store(false);
    state->respawned_once->store(true);
    {
        std::lock_guard lock(state->child->mutex);
        // Moving the handle out leaves the cell empty, so the next start finds no previous engine
        // to kill again.
        std::unique_ptr<EngineProcess> child = std::move(state->child->value);
        // Reaped once, here; a kill that failed leaves the reaping to the handle's drop.
        if (child && !child->kill()) child->wait();
    }
    {
        std::lock_guard lock(state->stdin_pipe->mutex);
        state->stdin_pipe->value.reset();
    }
    // Only the event is sent here; the stored boot status keeps its value until the new start sets
    // `Booting`.
    emit_crashed(*app, "cancelled");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    spawn_sidecar(app);
}

}  // namespace corvane_lib::sidecar
