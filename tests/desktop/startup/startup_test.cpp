// Start-up: the context thread (its stack, its failures), the managed states and their order,
// and the compiled-in configuration.
#include "audio_state/state.hpp"
#include "desktop/support/harness.hpp"
#include "player/state.hpp"
#include "shell/headless/headless.hpp"
#include "shell/permissions.hpp"
#include "sidecar/state.hpp"
#include "soundcloud/state.hpp"
#include "startup/app.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <sstream>

namespace {

using corvane_shell::AppContext;
using corvane_shell::AssetTable;

// The builder looks at its own thread from the inside and writes what it finds into locals of the
// test. They are read only after run_context_thread has returned the context, when the builder is
// done.
TEST(ContextThread, RunsTheBuilderOnAnEightMebibyteStack) {
    std::size_t stack = 0;
    std::string name;
    auto ctx = corvane_lib::run_context_thread(
        [&](AssetTable assets) {
            pthread_attr_t attr;
            // Fills attr with the attributes of the running thread, its real stack size among
            // them; attr has to be destroyed afterwards.
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
            // Linux allows 15 characters and a NUL for a thread name, and "gen-app-context" is
            // exactly 15 long. A longer name would be rejected when set.
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            name = buf;
            return corvane_lib::build_app_context(assets);
        },
        AssetTable{});
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_EQ(name, "gen-app-context");
    // Compared literally, so a change of the configured version has to be made here too.
    EXPECT_EQ(ctx.version, "1.3.10");
}

TEST(ContextThreadDeathTest, AFailingBuilderEndsTheProcessWith101AndLogsNothing) {
    corvane_test::TempDir data;
    // The return type is spelled out because the body only throws, and a deduced one would be
    // void.
    auto fail = [](AssetTable) -> AppContext { throw std::runtime_error("boom"); };
    // EXPECT_EXIT runs its statement in a child process, so the end of that process does not end
    // the test run. Both the exit code and the text on stderr must match.
    EXPECT_EXIT(corvane_lib::run_context_thread(fail, AssetTable{}), testing::ExitedWithCode(101),
                "the generated application context panicked during creation: boom");
    // The same failure through the whole run_app. The environment is changed in the child only,
    // and the exit(0) at the end turns a run_app that returns into a wrong exit code.
    EXPECT_EXIT(
        {
            setenv("XDG_DATA_HOME", data.path().c_str(), 1);
            std::istringstream in;
            std::ostringstream out;
            corvane_shell::HeadlessFrontend frontend(in, out);
            corvane_lib::RunOptions options;
            options.build_context = fail;
            corvane_lib::run_app(frontend, AssetTable{}, options);
            std::exit(0);
        },
        testing::ExitedWithCode(101), "panicked during creation");
    // What a child writes to disk outlives it, so the parent can check here that the failure came
    // before the data directory was made.
    EXPECT_FALSE(std::filesystem::exists(data.path() / "com.corvane.studio"));
}

TEST(ShellRun, NoDisplayEndsWith101BeforeSetup) {
    corvane_test::TempDir data;
    // Both variables are removed so that neither X11 nor Wayland offers a display, even when the
    // tests run inside a desktop session. The data directory is redirected to keep the user's own
    // untouched.
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME='" + data.path().string() + "' '" +
                      CORVANE_GUI_EXE + "' 2> '" + (data.path() / "err.txt").string() + "'";
    // system() returns a wait status, not the exit code, hence the two macros below.
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 101);
    std::ifstream err(data.path() / "err.txt");
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("error while running the application: cannot open the display"), std::string::npos) << text;
    // The setup hook never ran: no start line.
    EXPECT_FALSE(std::filesystem::exists(data.path() / "com.corvane.studio" / "logs" / "corvane.log"));
}

TEST(ManagedStates, RegisteredInOrderAndNeverReplaced) {
    auto app = corvane_shell::App::create(1);
    corvane_lib::register_states(*app);
    // The list is compared in order, so a state that is added, removed or moved in register_states
    // must be changed here as well.
    EXPECT_EQ(
        app->managed_type_names(),
        (std::vector<std::string>{"corvane_lib::sidecar::SidecarState", "corvane_lib::audio_state::AudioBufferState",
                                  "corvane_lib::audio_state::AudioState", "corvane_lib::player::PlayerState",
                                  "corvane_lib::soundcloud::SoundcloudAuthState"}));
    // A second state of the same type is turned down with false, and the address shows that
    // references handed out earlier still point to the managed object.
    auto* first = &app->state<corvane_lib::soundcloud::SoundcloudAuthState>();
    EXPECT_FALSE(app->manage(std::make_shared<corvane_lib::soundcloud::SoundcloudAuthState>()));
    EXPECT_EQ(&app->state<corvane_lib::soundcloud::SoundcloudAuthState>(), first);
    // The states as start-up builds them.
    EXPECT_TRUE(std::holds_alternative<corvane_lib::sidecar::Booting>(
        app->state<corvane_lib::sidecar::SidecarState>().boot_status->value));
    EXPECT_FALSE(app->state<corvane_lib::audio_state::AudioBufferState>().get());
    auto& player = app->state<corvane_lib::player::PlayerState>();
    EXPECT_FALSE(player.chosen_device);
    EXPECT_FALSE(player.chosen_format);
    EXPECT_EQ(player.load_generation.load(), 0u);
    EXPECT_FALSE(player.stream_open.load());
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    auto next = app->state<corvane_lib::audio_state::AudioState>().next_render_id();
    // The first id must lie within the minute before now_ms: with now_ms at 1,000,000 it has to be
    // above 940,000 and at most 1,000,000. Adding to next, rather than subtracting from now_ms,
    // keeps the unsigned arithmetic from wrapping.
    EXPECT_LE(next, now_ms);
    EXPECT_GT(next + 60'000, now_ms);
}

TEST(Configuration, WindowIdentityAndGrant) {
    AppContext ctx = corvane_lib::build_app_context(AssetTable{});
    EXPECT_EQ(ctx.product_name, "Corvane");
    EXPECT_EQ(ctx.identifier, "com.corvane.studio");
    // An assertion, because the next line takes the first element.
    ASSERT_EQ(ctx.windows.size(), 1u);
    const auto& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Corvane");
    EXPECT_EQ(w.width, 900);
    EXPECT_EQ(w.height, 720);
    EXPECT_FALSE(w.resizable);
    EXPECT_TRUE(w.drag_drop);
    // At four bytes a pixel this is an icon of 1024 pixels.
    EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);

    struct Case {
        const char* window;
        bool local;
        const char* plugin;
        const char* command;
        bool allowed;
    };
    // The grant is held per command, not per plugin: os.platform is allowed while os.hostname is
    // not, and process.restart while process.exit is not.
    const Case cases[] = {
        {"main", true, "dialog", "open", true},
        {"main", true, "dialog", "save", true},
        {"main", true, "dialog", "message", true},
        {"main", true, "opener", "open_url", true},
        {"main", true, "opener", "reveal_item_in_dir", true},
        {"main", true, "os", "platform", true},
        {"main", true, "os", "hostname", false},
        {"main", true, "process", "restart", true},
        {"main", true, "process", "exit", false},
        {"main", true, "updater", "check", true},
        {"main", true, "updater", "download_and_install", true},
        {"main", true, "app", "version", true},
        {"second", true, "dialog", "open", false},  // another window label holds nothing
        {"main", false, "dialog", "open", false},   // remote content holds nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.plugin + "." + c.command);
        // An empty result means allowed and a filled one holds the refusal, so the comparison is
        // negated.
        auto refusal = corvane_shell::check_plugin_call(ctx.permissions, {c.window, c.local}, c.plugin, c.command);
        EXPECT_EQ(!refusal.has_value(), c.allowed);
    }

    // The scheme decides, in either letter case, but is not enough: a host with a space in it is
    // refused in spite of https.
    const std::pair<const char*, bool> urls[] = {
        {"https://example.com/a", true},
        {"http://example.com", true},
        {"HTTPS://example.com", true},
        {"mailto:someone@example.com", true},
        {"tel:+100", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"corvane://localhost/", false},
        {"https://a b", false},
        {"", false},
    };
    for (const auto& [url, ok] : urls)
        EXPECT_EQ(corvane_shell::url_in_scope(ctx.permissions.opener_url_scope, url), ok) << url;
}

TEST(Plugins, HarnessRoutesPluginCallsThroughTheGrant) {
    corvane_test::TempDir data;
    // Each call fails or succeeds at a different point: the grant for the command, the URL scope,
    // or the platform itself. The last call names a window other than main.
    auto run = corvane_test::run_harness(
        {R"({"id":1,"cmd":"plugin:updater|install"})",
         R"({"id":2,"cmd":"plugin:opener|open_url","args":{"url":"tel:+1"}})",
         R"({"id":3,"cmd":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}})",
         R"({"id":4,"cmd":"plugin:process|exit"})", R"({"id":5,"cmd":"plugin:os|os_type"})",
         R"({"id":6,"cmd":"plugin:nothing|here"})", R"({"id":7,"cmd":"plugin:dialog|open","window":"other"})"},
        data.path());
    // This text differs from the grant's refusals below, so the call passed the permission check
    // and was turned down later.
    EXPECT_EQ(run.answers[1]["error"], "installing updates is not supported on this platform");
    EXPECT_EQ(run.answers[2]["value"], nullptr);
    // The same command as in call 2, which was allowed; here the URL is refused, and the message
    // names it.
    EXPECT_EQ(run.answers[3]["error"], "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(run.answers[4]["error"], "process.exit not allowed by the permission grant");
    EXPECT_EQ(run.answers[5]["value"], "linux");
    EXPECT_EQ(run.answers[6]["error"], "nothing.here not allowed by the permission grant");
    EXPECT_EQ(run.answers[7]["error"], "dialog.open not allowed by the permission grant");
    // Only the allowed URL reached the desktop.
    int opened = 0;
    // The output mixes answers with lines for desktop actions; only the latter have a "platform"
    // key.
    for (const auto& l : run.lines)
        if (l.contains("platform")) {
            ++opened;
            EXPECT_EQ(l["url"], "tel:+1");
        }
    EXPECT_EQ(opened, 1);
}

TEST(Plugins, RestartAnswersThenEndsTheLoop) {
    corvane_test::TempDir data;
    auto run = corvane_test::run_harness({R"({"id":1,"cmd":"plugin:process|restart"})"}, data.path());
    EXPECT_EQ(run.status, 0);
    // Exactly two lines, and their order matters: the caller gets its answer before the restart is
    // handed to the platform, after which the loop ends with status 0.
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0]["id"], 1);
    EXPECT_EQ(run.lines[0]["value"], nullptr);
    EXPECT_EQ(run.lines[1]["platform"], "restart");
}

}  // namespace
