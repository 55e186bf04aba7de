/*
 * Assembles the application and runs it to its exit status. run_app adds the plugins and the
 * managed states first, then sets the setup and command hooks, builds the context on a thread of
 * its own and only then hands the app to the frontend's loop. SIGTERM and SIGINT are turned into
 * exit requests for as long as that loop runs. A context that cannot be built, or a loop that ends
 * with an error, prints to standard error and ends the process with status 101.
 */
#include "startup/app.hpp"

#include "audio_state/absorb.hpp"
#include "audio_state/state.hpp"
#include "logging/log.hpp"
#include "player/state.hpp"
#include "shell/permissions.hpp"
#include "shell/plugins.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/state.hpp"
#include "sidecar/watchdog.hpp"
#include "soundcloud/state.hpp"
#include "startup/commands.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

namespace corvane_lib {
namespace {

// The error text in run_context_thread spells this size out, so the two have to change together.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Carries the input to the context thread and its outcome back. It lives on the stack of
// run_context_thread and holds a pointer to the caller's builder, so that function must join the
// thread before it returns. It has no lock: the join is what makes reading the outcome sound. An
// empty `result` means failure, with the reason in `failure`.
struct ContextJob {
    const ContextBuilder* build;
    corvane_shell::AssetTable assets;
    std::optional<corvane_shell::AppContext> result;
    std::string failure;
};

void* context_thread_main(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    // Linux allows 15 characters for a thread name besides the ending zero, and this name uses all
    // of them; a longer one would be refused and not set.
    pthread_setname_np(pthread_self(), "gen-app-context");
    // An exception that left a thread's start function would terminate the process, so both
    // handlers turn it into text for the joining thread.
    try {
        job->result = (*job->build)(job->assets);
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

// SIGTERM and SIGINT (Ctrl+C) end the event loop as closing the window does, so the program
// shuts down the same way. The handlers are the main loop's own sources, installed before the
// audio library starts (it would otherwise install handlers of its own that nobody reads); once
// the loop has ended they go, and a second signal ends the process at once.
class TerminationSignals {
public:
    explicit TerminationSignals(corvane_shell::App& app) {
        for (int sig : {SIGTERM, SIGINT})
            sources_.push_back(g_unix_signal_add(sig, &TerminationSignals::on_signal, &app));
    }
    ~TerminationSignals() {
        for (guint id : sources_) g_source_remove(id);
    }
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    static gboolean on_signal(gpointer app) {
        static_cast<corvane_shell::App*>(app)->request_exit(0);
        // Keeps the source installed after a signal. If it removed itself here, the destructor
        // would pass an id that no longer exists to g_source_remove.
        return G_SOURCE_CONTINUE;
    }
    std::vector<guint> sources_;
};

}  // namespace

corvane_shell::AppContext run_context_thread(const ContextBuilder& build, corvane_shell::AssetTable assets) {
    ContextJob job{&build, assets, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_t thread;
    // The steps are chained so that the first failure stops the rest; the thread starts only with
    // the larger stack in place.
    bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
                   pthread_create(&thread, &attr, context_thread_main, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(101);
    }
    // Waits for the builder to finish; `job` must not be read or go out of scope before this.
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "the generated application context panicked during creation: %s\n", job.failure.c_str());
        std::exit(101);
    }
    return std::move(*job.result);
}

// The start line is logged before the sidecar is spawned, so it is written even when spawning goes
// wrong, and the watchdog is started last, once there has been an attempt to spawn what it
// watches.
void app_setup(corvane_shell::App& app) {
    logging::append_log_line(app, "[shell] app start v" + std::string(kAppVersion));
    sidecar::spawn_sidecar(app.handle());
    sidecar::start_stall_watchdog(app.handle());
}

bool invoke_handler(corvane_shell::App& app, corvane_shell::CommandCall&& call) {
    return dispatch_command(app, std::move(call));
}

void register_states(corvane_shell::App& app) {
    auto sidecar_state = sidecar::SidecarState::create();
    // What the engine's audio results pass through before the page sees them.
    sidecar_state->absorb_result_audio = [](corvane_shell::App& owner, corvane_shell::Json data) {
        return audio_state::absorb_result_audio(owner, std::move(data));
    };
    app.manage(sidecar_state);
    app.manage(std::make_shared<audio_state::AudioBufferState>());
    app.manage(audio_state::AudioState::create());
    app.manage(player::PlayerState::create());
    app.manage(std::make_shared<soundcloud::SoundcloudAuthState>());
}

int run_app(corvane_shell::Frontend& frontend, corvane_shell::AssetTable assets, RunOptions options) {
    // The app lives until the process ends: its states are shared with threads that never stop.
    corvane_shell::AppHandle app = corvane_shell::App::create();
    static corvane_shell::AppHandle keep_alive;
    keep_alive = app;

    app->add_plugin(corvane_shell::make_opener_plugin());
    app->add_plugin(corvane_shell::make_dialog_plugin());
    app->add_plugin(corvane_shell::make_updater_plugin());
    app->add_plugin(corvane_shell::make_process_plugin());
    app->add_plugin(corvane_shell::make_os_plugin());
    app->add_plugin(corvane_shell::make_app_plugin());
    for (auto& p : options.extra_plugins) app->add_plugin(p);

    register_states(*app);

    app->set_setup(app_setup);
    app->set_invoke_handler(invoke_handler);

    // Without a builder in the options the std::function is empty, tests false, and
    // build_app_context is used.
    ContextBuilder build = options.build_context ? options.build_context : ContextBuilder(build_app_context);
    corvane_shell::AppContext context = run_context_thread(build, assets);
    if (!options.extra_capabilities.empty()) {
        auto caps = context.permissions.capabilities;
        caps.insert(caps.end(), options.extra_capabilities.begin(), options.extra_capabilities.end());
        // resolve_permissions makes a new permission set from the capability list alone, and the
        // assignment replaces the old one whole. The opener's URL scope is therefore taken out
        // first and put back afterwards; without that, the scope the builder had set would be
        // lost.
        auto scope = context.permissions.opener_url_scope;
        context.permissions = corvane_shell::resolve_permissions(std::move(caps));
        context.permissions.opener_url_scope = std::move(scope);
    }
    app->set_context(std::move(context));

    corvane_shell::RunOutcome outcome;
    {
        // The inner block ties the handlers to the loop: they are installed just before it runs
        // and removed as soon as it returns, before the outcome is looked at. A signal ends the
        // loop through request_exit(0).
        TerminationSignals signals(*app);
        outcome = frontend.run(app);
    }
    if (outcome.error) {
        std::fprintf(stderr, "error while running the application: %s\n", outcome.error->c_str());
        std::exit(101);
    }
    return outcome.status;
}

int desktop_main(corvane_shell::Frontend& frontend, corvane_shell::AssetTable assets, RunOptions options) {
    return run_app(frontend, assets, std::move(options));
}

}  // namespace corvane_lib
