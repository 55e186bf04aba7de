// pick_file: the dialog's options, and what the page gets for a chosen, cancelled or
// non-UTF-8 path.
#include "shell/app.hpp"
#include "startup/commands.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>

namespace {

using corvane_shell::Json;

// Plays both the page and the platform for the app. Only open_dialog matters to this test: it
// keeps the options it was given and answers at once, so dialog_answer has to be set before the
// command is dispatched.
struct FakeDesktop : corvane_shell::PageSink, corvane_shell::Platform {
    Json dialog_answer;
    Json options_seen;
    void answer(std::uint64_t, bool, const Json&) override {}
    void event(const std::string&, const Json&) override {}
    void channel(std::uint64_t, const Json&) override {}
    std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
    std::optional<std::string> reveal_item_in_dir(const std::string&) override { return std::nullopt; }
    void open_dialog(const Json& options, std::function<void(Json)> done) override {
        options_seen = options;
        done(dialog_answer);
    }
    void save_dialog(const Json&, std::function<void(Json)> done) override { done(nullptr); }
    void message_dialog(const Json&, std::function<void(Json)> done) override { done(true); }
    void restart() override {}
};

TEST(PickFile, AnswersTheDialogsChoice) {
    struct Case {
        const char* name;
        Json dialog_answer;
        bool ok;
        Json expected;
    };
    // A null answer means the user cancelled, which still counts as success with a null value. The
    // byte 0xff cannot occur in UTF-8, so the last path has to come back as an error.
    const Case cases[] = {
        {"chosen", "/music/a.wav", true, "/music/a.wav"},
        {"cancelled", nullptr, true, nullptr},
        {"not UTF-8", "/music/\xff.wav", false, "path contains invalid UTF-8 characters"},
    };
    auto app = corvane_shell::App::create(1);
    FakeDesktop desktop;
    app->attach(&desktop, &desktop, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.dialog_answer = c.dialog_answer;
        // The responder may run on the worker thread. It writes ok and value first and done last,
        // so once the loop below sees done, both plain variables are complete.
        std::atomic<bool> done{false};
        bool ok = false;
        Json value;
        corvane_shell::CommandCall call;
        call.name = "pick_file";
        // The lambda captures this round's locals by reference, so the round must not end before
        // it has run.
        call.responder = corvane_shell::Responder([&](bool answered_ok, Json v) {
            ok = answered_ok;
            value = std::move(v);
            done = true;
        });
        ASSERT_TRUE(corvane_lib::dispatch_command(*app, std::move(call)));
        // The dialog runs on this (main) thread; the worker waits for it, then answers.
        while (!done) g_main_context_iteration(nullptr, FALSE);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(desktop.options_seen["filters"].dump(),
                  R"([{"name":"Audio files","extensions":["wav","flac","aif","aiff","mp3"]}])");
        EXPECT_FALSE(desktop.options_seen.contains("title"));
        EXPECT_FALSE(desktop.options_seen.contains("defaultPath"));
    }
    // The desktop is destroyed before the app, being declared after it, so the app must drop its
    // pointers to it first.
    app->attach(nullptr, nullptr, nullptr);
}

}  // namespace
