#include "shell/headless/headless.hpp"

#include <glib.h>

#include <iostream>
#include <thread>

namespace corvane_shell {
namespace {

class LineSink final : public PageSink, public Platform {
public:
    explicit LineSink(std::ostream& out) : out_(out) {}

    // Texts that are not valid UTF-8 (a file name can be any bytes) are written with U+FFFD.
    void write(const Json& line) {
        out_ << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
    }

    // PageSink
    void answer(std::uint64_t call_id, bool ok, const Json& value) override {
        Json line = {{"id", call_id}, {"ok", ok}};
        line[ok ? "value" : "error"] = value;
        write(line);
        if (outstanding > 0) --outstanding;
        maybe_finish();
    }
    void event(const std::string& name, const Json& payload) override {
        write({{"event", name}, {"payload", payload}});
    }
    void channel(std::uint64_t id, const Json& message) override { write({{"channel", id}, {"message", message}}); }

    // Platform: no desktop here; report what was asked and answer as a cancelled dialog would.
    std::optional<std::string> open_url(const std::string& url) override {
        write({{"platform", "open_url"}, {"url", url}});
        return std::nullopt;
    }
    std::optional<std::string> reveal_item_in_dir(const std::string& path) override {
        write({{"platform", "reveal_item_in_dir"}, {"path", path}});
        return std::nullopt;
    }
    void open_dialog(const Json& options, std::function<void(Json)> done) override {
        dialog("open", options, done, nullptr);
    }
    void save_dialog(const Json& options, std::function<void(Json)> done) override {
        dialog("save", options, done, nullptr);
    }
    void message_dialog(const Json& options, std::function<void(Json)> done) override {
        dialog("message", options, done, true);
    }
    void restart() override {
        write({{"platform", "restart"}});
        if (loop) g_main_loop_quit(loop);
    }

    void maybe_finish() {
        if (input_ended && outstanding == 0 && loop) g_main_loop_quit(loop);
    }

    std::size_t outstanding = 0;  // calls read but not yet answered (main thread only)
    bool input_ended = false;
    GMainLoop* loop = nullptr;
    int status = 0;

private:
    void dialog(const char* kind, const Json& options, const std::function<void(Json)>& done, Json answer) {
        write({{"platform", std::string("dialog_") + kind}, {"options", options}});
        done(std::move(answer));
    }
    std::ostream& out_;
};

void handle_line(App& app, LineSink& sink, const std::string& text) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) return;
    Json line = Json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object() || !line.contains("cmd") || !line["cmd"].is_string() ||
        !line.contains("id") || !line["id"].is_number_unsigned()) {
        sink.write({{"harness", "bad line"}, {"detail", text}});
        return;
    }
    InvokeBody body = line.contains("args") ? line["args"] : Json::object();
    if (line.contains("raw") && line["raw"].is_array()) {
        std::vector<std::uint8_t> bytes;
        for (const auto& b : line["raw"])
            bytes.push_back(b.is_number_unsigned() ? static_cast<std::uint8_t>(b.get<std::uint64_t>() & 0xff) : 0);
        body = std::move(bytes);
    }
    CallOrigin origin;
    if (line.contains("window") && line["window"].is_string()) origin.window_label = line["window"].get<std::string>();
    if (line.contains("local") && line["local"].is_boolean()) origin.local = line["local"].get<bool>();
    ++sink.outstanding;
    app.handle_page_call(line["id"].get<std::uint64_t>(), line["cmd"].get<std::string>(), std::move(body),
                         std::move(origin));
}

}  // namespace

RunOutcome HeadlessFrontend::run(const AppHandle& app) {
    // Shared with the stdin reader, which may outlive this frame while blocked in a read.
    auto sink_ptr = std::make_shared<LineSink>(out_);
    LineSink& sink = *sink_ptr;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    sink.loop = loop;
    app->attach(&sink, &sink, [&sink](int status) {
        sink.status = status;
        g_main_loop_quit(sink.loop);
    });
    app->run_setup();

    // Standard input blocks, so a reader thread feeds the main loop one line at a time.
    AppHandle keep = app;
    std::thread([keep, sink_ptr, in = &in_] {
        std::string text;
        while (std::getline(*in, text))
            keep->run_on_main_thread([keep, sink_ptr, text] { handle_line(*keep, *sink_ptr, text); });
        keep->run_on_main_thread([sink_ptr] {
            sink_ptr->input_ended = true;
            sink_ptr->maybe_finish();
        });
    }).detach();

    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    sink.loop = nullptr;
    app->attach(nullptr, nullptr, nullptr);
    out_.flush();
    return RunOutcome{sink.status, std::nullopt};
}

}  // namespace corvane_shell
