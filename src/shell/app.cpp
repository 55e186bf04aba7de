#include "shell/app.hpp"

#include "shell/permissions.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace corvane_shell {

void Channel::send(Json message) const { app_->send_channel(id_, std::move(message)); }

AppHandle App::create(unsigned worker_threads) { return AppHandle(new App(worker_threads)); }

App::App(unsigned worker_threads) : workers_(worker_threads) {}

App::~App() = default;

void App::missing_state(const char* name) {
    std::fprintf(stderr, "state not managed: %s (register every state before the window opens)\n", name);
    std::abort();
}

void App::add_plugin(std::shared_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }

void App::set_context(AppContext context) {
    context_ = std::move(context);
    paths_ = PathService(context_.identifier);
}

std::vector<std::string> App::managed_type_names() const {
    std::lock_guard lock(states_mutex_);
    return state_order_;
}

void App::emit(std::string event, Json payload) {
    main_queue_.post([this, event = std::move(event), payload = std::move(payload)] {
        if (sink_) sink_->event(event, payload);
    });
}

void App::send_channel(std::uint64_t channel_id, Json message) {
    main_queue_.post([this, channel_id, message = std::move(message)] {
        if (sink_) sink_->channel(channel_id, message);
    });
}

void App::run_on_main_thread(std::function<void()> fn) { main_queue_.post(std::move(fn)); }

void App::spawn(std::function<void()> task) { workers_.spawn(std::move(task)); }

void App::request_exit(int status) {
    main_queue_.post([this, status] {
        if (quit_) quit_(status);
    });
}

void App::attach(PageSink* sink, Platform* platform, std::function<void(int)> quit) {
    sink_ = sink;
    platform_ = platform;
    quit_ = std::move(quit);
}

void App::run_setup() {
    if (setup_done_) return;
    setup_done_ = true;
    if (setup_) setup_(*this);
}

Responder App::responder_for(std::uint64_t call_id) {
    return Responder([this, call_id](bool ok, Json value) {
        main_queue_.post([this, call_id, ok, value = std::move(value)] {
            if (sink_) sink_->answer(call_id, ok, value);
        });
    });
}

void App::handle_page_call(std::uint64_t call_id, std::string name, InvokeBody body, CallOrigin origin) {
    CommandCall call{std::move(name), std::move(body), responder_for(call_id), std::move(origin)};

    // "plugin:<plugin>|<command>"
    constexpr std::string_view kPrefix = "plugin:";
    if (std::string_view(call.name).starts_with(kPrefix)) {
        std::string_view rest = std::string_view(call.name).substr(kPrefix.size());
        auto bar = rest.find('|');
        if (bar != std::string_view::npos) {
            std::string plugin(rest.substr(0, bar)), command(rest.substr(bar + 1));
            if (auto refusal = check_plugin_call(context_.permissions, call.origin, plugin, command)) {
                call.responder.reject(*refusal);
                return;
            }
            for (auto& p : plugins_) {
                if (p->name() != plugin) continue;
                try {
                    if (p->invoke(*this, command, call)) return;
                } catch (const std::exception& e) {
                    // A plugin fault fails the call, never the program.
                    call.responder.reject(plugin + "." + command + " failed: " + e.what());
                    return;
                }
            }
        }
        call.responder.reject("Command " + call.name + " not found");
        return;
    }

    std::string name_copy = call.name;
    Responder responder = call.responder;
    bool known = invoke_handler_ && invoke_handler_(*this, std::move(call));
    if (!known) responder.reject("Command " + name_copy + " not found");
}

}  // namespace corvane_shell
