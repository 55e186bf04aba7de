#pragma once
// The application handle: what the backend sees of the shell.
//
// One App exists per process. During start-up it is the builder (plugins, managed states, the
// setup hook and the command handler are added); once the context is set and a frontend (the
// web-view window or the headless harness) attaches, it carries calls from the page to the
// handlers and everything the backend sends back: answers, events and channel messages, all
// delivered to the page on the main thread in the order they were sent.
#include "shell/context.hpp"
#include "shell/ipc.hpp"
#include "shell/json.hpp"
#include "shell/main_queue.hpp"
#include "shell/paths.hpp"
#include "shell/workers.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace corvane_shell {

class App;
using AppHandle = std::shared_ptr<App>;

/// Where the page's messages go. Implemented by the frontend; called on the main thread only.
class PageSink {
public:
    virtual ~PageSink() = default;
    virtual void answer(std::uint64_t call_id, bool ok, const Json& value) = 0;
    virtual void event(const std::string& name, const Json& payload) = 0;
    virtual void channel(std::uint64_t channel_id, const Json& message) = 0;
};

/// The platform services behind the plugins. Implemented by the frontend; called on the main thread.
class Platform {
public:
    virtual ~Platform() = default;
    /// Opens a URL with the system's handler; the error text on failure.
    virtual std::optional<std::string> open_url(const std::string& url) = 0;
    /// Shows a file selected in the system's file manager; the error text on failure.
    virtual std::optional<std::string> reveal_item_in_dir(const std::string& path) = 0;
    /// Native dialogs; `done` is called once on the main thread with the JSON answer
    /// (a path, a list of paths or null for open and save; a boolean for a message).
    virtual void open_dialog(const Json& options, std::function<void(Json)> done) = 0;
    virtual void save_dialog(const Json& options, std::function<void(Json)> done) = 0;
    virtual void message_dialog(const Json& options, std::function<void(Json)> done) = 0;
    /// Ends the event loop and starts the program again.
    virtual void restart() = 0;
};

/// A shell plugin: commands the page calls as "plugin:<name>|<command>", each checked against
/// the permission grant before it reaches the plugin.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    /// Runs `command` and answers `call`; false when the plugin has no such command.
    /// Called on the main thread.
    virtual bool invoke(App& app, std::string_view command, CommandCall& call) = 0;
};

/// A channel the page opened ("__CHANNEL__:<id>"): messages reach the page's callback in order.
class Channel {
public:
    Channel(AppHandle app, std::uint64_t id) : app_(std::move(app)), id_(id) {}
    std::uint64_t id() const { return id_; }
    void send(Json message) const;

private:
    AppHandle app_;
    std::uint64_t id_;
};

class App : public std::enable_shared_from_this<App> {
public:
    using SetupHook = std::function<void(App&)>;
    using InvokeHandler = std::function<bool(App&, CommandCall&&)>;

    static AppHandle create(unsigned worker_threads = 8);
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    // ---- building ----
    void add_plugin(std::shared_ptr<Plugin> plugin);
    /// Registers a managed state; T names itself by `T::kTypeName`. False when T is already managed
    /// (the first value stays).
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(states_mutex_);
        auto [it, inserted] =
            states_.try_emplace(std::type_index(typeid(T)), StateSlot{value, std::string(T::kTypeName)});
        if (inserted) state_order_.push_back(std::string(T::kTypeName));
        return inserted;
    }
    void set_setup(SetupHook hook) { setup_ = std::move(hook); }
    void set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
    void set_context(AppContext context);

    // ---- running ----
    /// The managed state of type T. Every state is registered before the first call can arrive,
    /// so a missing one is a start-up bug: the program stops.
    template <class T>
    T& state() const {
        std::lock_guard lock(states_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) missing_state(typeid(T).name());
        return *static_cast<T*>(it->second.value.get());
    }
    template <class T>
    std::shared_ptr<T> state_ptr() const {
        std::lock_guard lock(states_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) missing_state(typeid(T).name());
        return std::static_pointer_cast<T>(it->second.value);
    }
    /// Full type names of the managed states, in registration order.
    std::vector<std::string> managed_type_names() const;

    AppHandle handle() { return shared_from_this(); }
    const AppContext& context() const { return context_; }
    const PathService& path() const { return paths_; }
    const std::vector<std::shared_ptr<Plugin>>& plugins() const { return plugins_; }

    /// Sends an event to the page (any thread).
    void emit(std::string event, Json payload);
    /// Sends one message on a page channel (any thread).
    void send_channel(std::uint64_t channel_id, Json message);
    /// Runs `fn` on the main thread after everything posted before it (any thread).
    void run_on_main_thread(std::function<void()> fn);
    /// Runs `task` on the async runtime's workers (any thread).
    void spawn(std::function<void()> task);
    /// Asks the frontend to end its event loop with this status.
    void request_exit(int status);
    Platform* platform() const { return platform_; }
    MainQueue& main_queue() { return main_queue_; }

    // ---- for frontends ----
    void attach(PageSink* sink, Platform* platform, std::function<void(int)> quit);
    /// Calls the setup hook (once).
    void run_setup();
    /// A call from the page: plugin commands go through the permission grant, every other name to
    /// the command handler; names nobody knows are rejected with "Command {} not found".
    void handle_page_call(std::uint64_t call_id, std::string name, InvokeBody body, CallOrigin origin);
    /// Builds a responder that answers page call `call_id` through the sink, on the main thread.
    Responder responder_for(std::uint64_t call_id);

private:
    explicit App(unsigned worker_threads);
    [[noreturn]] static void missing_state(const char* name);

    struct StateSlot {
        std::shared_ptr<void> value;
        std::string type_name;
    };
    mutable std::mutex states_mutex_;
    std::map<std::type_index, StateSlot> states_;
    std::vector<std::string> state_order_;

    std::vector<std::shared_ptr<Plugin>> plugins_;
    SetupHook setup_;
    bool setup_done_ = false;
    InvokeHandler invoke_handler_;
    AppContext context_;
    PathService paths_{""};
    MainQueue main_queue_;
    PageSink* sink_ = nullptr;
    Platform* platform_ = nullptr;
    std::function<void(int)> quit_;
    WorkerPool workers_;  // last: its threads stop before the rest goes
};

}  // namespace corvane_shell
