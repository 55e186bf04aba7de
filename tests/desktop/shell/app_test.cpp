// The application handle: delivery order to the page, one answer per call, async commands on
// workers, and dropped file paths.
#include "shell/app.hpp"

#include "shell/dropped_paths.hpp"
#include "startup/app.hpp"

#include <gtest/gtest.h>

#include <glib.h>

namespace {

using corvane_shell::Json;

// All three kinds of message go into one list, so their order relative to each other can be
// checked. The first key tells the kind, and the payload is under "v" in each, rejected answers
// included.
struct RecordingSink : corvane_shell::PageSink {
    std::vector<Json> seen;
    void answer(std::uint64_t id, bool ok, const Json& v) override {
        seen.push_back({{"answer", id}, {"ok", ok}, {"v", v}});
    }
    void event(const std::string& name, const Json& p) override { seen.push_back({{"event", name}, {"v", p}}); }
    void channel(std::uint64_t id, const Json& m) override { seen.push_back({{"channel", id}, {"v", m}}); }
};

// Iterates the default main context until `sink` holds `n` messages (no clock involved).
void pump_until(RecordingSink& sink, std::size_t n) {
    while (sink.seen.size() < n) g_main_context_iteration(nullptr, TRUE);
}

TEST(AppDelivery, EverythingReachesThePageInTheOrderSent) {
    auto app = corvane_shell::App::create(2);
    RecordingSink sink;
    app->attach(&sink, nullptr, nullptr);
    // A worker interleaves events, channel messages and an answer; the page sees that order.
    auto r = app->responder_for(5);
    // The task holds its own copies of the handle and the responder, so both stay usable on the
    // worker for as long as the task runs.
    app->spawn([app, r] {
        for (int i = 0; i < 300; ++i) {
            // Since 150 is a multiple of 3, round 150 emits an event and then resolves. The answer
            // therefore falls between payloads 150 and 151.
            if (i % 3 == 0)
                app->emit("e", i);
            else
                app->send_channel(9, i);
            if (i == 150) r.resolve("done");
        }
    });
    // The count is 300 numbered messages plus the one answer.
    pump_until(sink, 301);
    int expected = 0;
    for (const auto& m : sink.seen) {
        if (m.contains("answer")) {
            // Payloads 0 to 150 have been counted by now, so the next expected number is 151.
            EXPECT_EQ(expected, 151);
            continue;
        }
        EXPECT_EQ(m["v"], expected++);
    }
    // The sink is declared after the app and so is destroyed first. Detaching it here keeps the
    // app from holding a pointer to a dead object.
    app->attach(nullptr, nullptr, nullptr);
}

TEST(AppDelivery, EachCallIsAnsweredOnce) {
    auto app = corvane_shell::App::create(1);
    RecordingSink sink;
    app->attach(&sink, nullptr, nullptr);
    auto r = app->responder_for(1);
    auto copy = r;
    r.resolve(1);
    copy.reject("late");
    r.resolve(2);
    // The two late answers deliver nothing, so this event supplies the second message that the
    // pump below waits for.
    app->emit("after", nullptr);
    pump_until(sink, 2);
    ASSERT_EQ(sink.seen.size(), 2u);
    EXPECT_EQ(sink.seen[0]["v"], 1);
    EXPECT_TRUE(sink.seen[0]["ok"].get<bool>());
    app->attach(nullptr, nullptr, nullptr);
}

TEST(AppDelivery, AsyncCommandsAnswerFromWorkersAndSyncOnesAtOnce) {
    auto app = corvane_shell::App::create(2);
    corvane_lib::register_states(*app);
    app->set_invoke_handler(corvane_lib::invoke_handler);
    app->set_context(corvane_lib::build_app_context({}));
    RecordingSink sink;
    app->attach(&sink, nullptr, nullptr);
    // The path is a number on purpose, which makes the argument check reject the call.
    app->handle_page_call(1, "path_exists", Json{{"path", 3}}, {});
    app->handle_page_call(2, "player_play", Json::object(), {});
    app->handle_page_call(3, "unknown_thing", Json::object(), {});
    pump_until(sink, 3);
    std::map<std::uint64_t, Json> by_id;
    // Answers are looked up by call id because worker and immediate answers may arrive in either
    // order.
    for (const auto& m : sink.seen) by_id[m["answer"].get<std::uint64_t>()] = m;
    EXPECT_EQ(by_id[1]["v"], "invalid args `path` for command `path_exists`: expected a string, found the integer `3`");
    EXPECT_EQ(by_id[2]["v"], nullptr);
    EXPECT_EQ(by_id[3]["v"], "Command unknown_thing not found");
    app->attach(nullptr, nullptr, nullptr);
}

TEST(DroppedPaths, FileUrisBecomeNativePaths) {
    auto paths = corvane_shell::paths_from_uri_list(
        "# comment\r\nfile:///tmp/a%20b.wav\r\nhttp://example.com/x.wav\r\nfile:///m%C3%BCsic/t.flac\r\n\r\nnot a "
        "uri\n");
    EXPECT_EQ(paths, (std::vector<std::string>{"/tmp/a b.wav", "/m\xc3\xbcsic/t.flac"}));
}

}  // namespace
