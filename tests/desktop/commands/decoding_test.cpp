// The command table's argument decoding, end to end through the headless harness: what the page
// receives for each kind of argument, and that a rejected call runs nothing.
#include "desktop/support/harness.hpp"
#include "player/state.hpp"
#include "startup/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace {

using corvane_test::Json;

// `args` is pasted into the request line unparsed, so forms such as 24.0 and 18446744073709551616
// reach the decoder exactly as written. `expected` is read in two ways: as JSON when `ok` is true,
// and as the literal error text when it is false, which is why a successful string row has its own
// inner quotes.
struct Case {
    const char* name;
    const char* cmd;
    const char* args;  // JSON text of the arguments
    bool ok;
    const char* expected;  // JSON text of the value, or the exact rejection text
};

// A row's position gives its request id, and all rows go to one harness run, so a row that changed
// state would be seen by those after it. The two rows that answer "no mastered audio in memory"
// depend on no earlier row having loaded any. Integers are strict, numbers are not: 24.0 is
// refused for an integer argument, while 12 is accepted for `secs`. 18446744073709551616 is 2^64,
// one more than fits, so it arrives as a floating-point number and is reported in that form.
const Case kCases[] = {
    // Missing keys, wrong types and ranges.
    {"missing key", "read_bytes", R"({"path":"/x","len":1})", false,
     "invalid args `offset` for command `read_bytes`: command read_bytes missing required key offset"},
    {"first failing key wins", "read_bytes", R"({})", false,
     "invalid args `path` for command `read_bytes`: command read_bytes missing required key path"},
    {"string for u64", "read_log_tail", R"({"maxBytes":"100"})", false,
     "invalid args `maxBytes` for command `read_log_tail`: expected an unsigned 64-bit integer, found the string "
     "\"100\""},
    {"u64 given 24.0", "read_bytes", R"({"path":"/x","offset":24.0,"len":1})", false,
     "invalid args `offset` for command `read_bytes`: expected an unsigned 64-bit integer, found the floating-point "
     "number `24.0`"},
    {"negative u64", "prune_artifacts", R"({"historyArtifactPaths":[],"maxBytes":-1})", false,
     "invalid args `maxBytes` for command `prune_artifacts`: expected an unsigned 64-bit integer, found the integer "
     "`-1`"},
    {"u64 above 2^64-1", "read_log_tail", R"({"maxBytes":18446744073709551616})", false,
     "invalid args `maxBytes` for command `read_log_tail`: expected an unsigned 64-bit integer, found the "
     "floating-point number `1.8446744073709552e+19`"},
    {"u16 out of range", "export_mastered", R"({"path":"/x","bitDepth":70000})", false,
     "invalid args `bitDepth` for command `export_mastered`: the integer `70000` is out of range for an unsigned "
     "16-bit integer (0 to 65535)"},
    {"u16 given 24.0", "export_mastered_wav", R"({"path":"/x","bitDepth":24.0})", false,
     "invalid args `bitDepth` for command `export_mastered_wav`: expected an unsigned 16-bit integer, found the "
     "floating-point number `24.0`"},
    {"boolean given a number", "player_set_loop", R"({"on":1})", false,
     "invalid args `on` for command `player_set_loop`: expected a boolean, found the integer `1`"},
    {"number given a string", "player_seek", R"({"secs":"3"})", false,
     "invalid args `secs` for command `player_seek`: expected a number, found the string \"3\""},
    {"array element not a string", "prune_artifacts", R"({"historyArtifactPaths":["a",2],"maxBytes":1})", false,
     "invalid args `historyArtifactPaths` for command `prune_artifacts`: expected a string at index 1, found the "
     "integer `2`"},
    {"required null", "delete_file", R"({"path":null})", false,
     "invalid args `path` for command `delete_file`: expected a value, found null"},
    {"channel of the wrong form", "player_watch_position", R"({"channel":"CHANNEL:3"})", false,
     "invalid args `channel` for command `player_watch_position`: expected a channel of the form "
     "\"__CHANNEL__:<number>\", found the string \"CHANNEL:3\""},
    {"mastered with an unknown type", "player_swap_mastered", R"({"mastered":{"type":"disk"}})", false,
     "invalid args `mastered` for command `player_swap_mastered`: unknown variant `disk`, expected `memory` or `path`"},
    {"mastered path without path", "player_load", R"({"originalPath":"/a","mastered":{"type":"path"}})", false,
     "invalid args `mastered` for command `player_load`: missing field `path`"},
    {"tokens missing a field", "soundcloud_save_tokens", R"({"tokens":{"access_token":"a","refresh_token":"r"}})",
     false, "invalid args `tokens` for command `soundcloud_save_tokens`: missing field `expires_at`"},
    {"tokens array too short", "soundcloud_save_tokens", R"({"tokens":["a","r"]})", false,
     "invalid args `tokens` for command `soundcloud_save_tokens`: invalid length 2, expected struct SoundcloudTokens "
     "with 4 elements"},
    // Optional keys: absent and null mean none; snake case is not the key.
    {"optional absent", "read_log_tail", R"({})", true, "\"(log unavailable)\""},
    {"optional null", "read_log_tail", R"({"maxBytes":null})", true, "\"(log unavailable)\""},
    {"snake-case key ignored", "read_log_tail", R"({"max_bytes":"x"})", true, "\"(log unavailable)\""},
    // Player bodies of the table.
    {"bad lane in capitals", "player_set_lane", R"({"lane":"A"})", false, "bad lane: A"},
    {"bad lane of two letters", "player_set_lane", R"({"lane":"ab"})", false, "bad lane: ab"},
    {"bad lane empty", "player_set_lane", R"({"lane":""})", false, "bad lane: "},
    {"lane b", "player_set_lane", R"({"lane":"b"})", true, "null"},
    {"seek with an integer", "player_seek", R"({"secs":12})", true, "null"},
    {"seek missing secs", "player_seek", R"({})", false,
     "invalid args `secs` for command `player_seek`: command player_seek missing required key secs"},
    // Names match byte for byte.
    {"unknown command", "no_such_command", R"({})", false, "Command no_such_command not found"},
    {"one letter in capitals", "Player_play", R"({})", false, "Command Player_play not found"},
    {"trailing blank", "player_play ", R"({})", false, "Command player_play  not found"},
    // Bodies of later modules still decode first, then say so.
    {"decoded, then the body answers", "export_mastered", R"({"path":"/x"})", false, "no mastered audio in memory"},
    {"async decoded, then the body answers", "player_swap_mastered", R"({"mastered":{"type":"memory"}})", false,
     "no mastered audio in memory"},
    {"async decoding failure", "soundcloud_exchange_code", R"({"code":5})", false,
     "invalid args `code` for command `soundcloud_exchange_code`: expected a string, found the integer `5`"},
};

TEST(CommandDecoding, HarnessAnswersTheDecodingTable) {
    corvane_test::TempDir data;
    // One request per line; ids start at 1, so row i is answered under i + 1. The extra bytes
    // request uses 1000, so the table must stay below that many rows.
    std::vector<std::string> input;
    for (std::size_t i = 0; i < std::size(kCases); ++i)
        input.push_back(R"({"id":)" + std::to_string(i + 1) + R"(,"cmd":")" + kCases[i].cmd + R"(","args":)" +
                        kCases[i].args + "}");
    // A byte body where JSON arguments are expected.
    input.push_back(R"({"id":1000,"cmd":"delete_file","raw":[1,2,3]})");

    // A file where the app's folder belongs: the log reads as unavailable.
    std::filesystem::create_directories(data.path() / "blocked");
    // The three `read_log_tail` rows that expect "(log unavailable)" rely on this: with a plain
    // file in the folder's place no log can exist beneath it.
    std::ofstream(data.path() / "blocked" / "com.corvane.studio") << "a file where the folder should be";
    auto run = corvane_test::run_harness(input, data.path() / "blocked");
    ASSERT_EQ(run.status, 0) << run.stderr_text;

    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run.answers.count(i + 1));
        const Json& a = run.answers[i + 1];
        EXPECT_EQ(a["ok"].get<bool>(), c.ok);
        if (c.ok)
            EXPECT_EQ(a["value"], Json::parse(c.expected));
        else
            EXPECT_EQ(a["error"], Json(c.expected));
    }
    EXPECT_EQ(run.answers[1000]["error"],
              "command delete_file expected a value for key path but the IPC call used a bytes payload");
}

TEST(CommandDecoding, HarnessSurvivesLinesThatAreNotCalls) {
    corvane_test::TempDir data;
    // Three kinds of line: one that isn't JSON, one whose text isn't valid UTF-8 because of the
    // byte FF, and a proper call. The last one shows that the harness goes on reading after the
    // bad ones.
    auto run = corvane_test::run_harness(
        {"not json", "{\"id\":1,\"cmd\":\"bad \xff name\"}", R"({"id":2,"cmd":"player_play"})"}, data.path());
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0]["harness"], "bad line");
    // The rejected line is echoed with the byte FF replaced by EF BF BD, the UTF-8 form of U+FFFD,
    // so that the answer itself can be valid JSON text.
    EXPECT_EQ(run.lines[1]["detail"], "{\"id\":1,\"cmd\":\"bad \xEF\xBF\xBD name\"}");
    EXPECT_EQ(run.answers[2]["value"], nullptr);
}

TEST(CommandDecoding, TableHoldsFortyDistinctCommands) {
    const auto& table = corvane_lib::command_table().infos();
    ASSERT_EQ(table.size(), 40u);
    std::set<std::string_view> names;
    for (const auto& c : table) {
        // Duplicates collapse in the set, so a size of 40 here together with 40 table entries
        // proves the names distinct. The views point at the table's names and hold only while
        // those live.
        names.insert(c.name);
        // Both bounds are inclusive. A new command means raising both counts, and widening a bound
        // if its name is shorter than 9 or longer than 29 bytes.
        EXPECT_GE(c.name.size(), 9u);
        EXPECT_LE(c.name.size(), 29u);
    }
    EXPECT_EQ(names.size(), 40u);
}

TEST(CommandDecoding, ClientIdComesFromTheEnvironmentWhenValid) {
    corvane_test::TempDir data;
    const std::string call = R"({"id":1,"cmd":"soundcloud_get_client_id"})";
    auto empty = corvane_test::run_harness({call}, data.path(), "SOUNDCLOUD_CLIENT_ID=");
    EXPECT_EQ(empty.answers[1]["value"], "");
    auto set = corvane_test::run_harness({call}, data.path(), "SOUNDCLOUD_CLIENT_ID=abc");
    EXPECT_EQ(set.answers[1]["value"], "abc");
    // The extra text is expanded by a shell: printf turns \377 into the single byte FF, which
    // isn't valid UTF-8, so the variable is set but unusable. It must then give the same answer as
    // when the variable is removed with `-u`.
    auto invalid = corvane_test::run_harness({call}, data.path(), "SOUNDCLOUD_CLIENT_ID=$(printf '\\377')");
    auto unset = corvane_test::run_harness({call}, data.path(), "-u SOUNDCLOUD_CLIENT_ID");
    EXPECT_EQ(invalid.answers[1]["value"], unset.answers[1]["value"]);
    // With no usable variable the command falls back to a value of its own, and only its shape is
    // checked, 32 letters or digits, so the value itself can change without touching this test.
    const std::string built = unset.answers[1]["value"].get<std::string>();
    EXPECT_EQ(built.size(), 32u);
    EXPECT_TRUE(
        std::all_of(built.begin(), built.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); }));
}

// The player's commands reach the engine thread's queue only when every argument was read.
TEST(CommandDecoding, RejectedPlayerCallsSendNothing) {
    namespace player = corvane_lib::player;
    auto app = corvane_shell::App::create(1);
    // The test keeps its own hold on the queue and pops from it in place of an engine thread, so
    // what a call sent can be seen directly.
    auto queue = std::make_shared<player::CommandQueue>();
    app->manage(std::make_shared<player::PlayerState>(queue, std::make_shared<player::LaneControl>(),
                                                      std::make_shared<player::DeviceCell>()));
    std::vector<Json> answers;
    // Runs a call through the real dispatcher and collects its answer. The dispatcher returns true
    // for rejected calls as well; the rejection reaches the caller only through the responder.
    auto call = [&](const char* name, Json args) {
        corvane_shell::CommandCall c{name,
                                     std::move(args),
                                     corvane_shell::Responder([&](bool ok, Json v) {
                                         answers.push_back({{"ok", ok}, {"v", v}});
                                     }),
                                     {}};
        EXPECT_TRUE(corvane_lib::dispatch_command(*app, std::move(c)));
    };
    // Each of these fails for a different reason: a lane letter the command doesn't know, a
    // missing key, text for a boolean and a channel without a number. The first one decodes as a
    // string and is refused by the command body, which must therefore check before it sends.
    call("player_set_lane", {{"lane", "A"}});
    call("player_seek", Json::object());
    call("player_set_loop", {{"on", "yes"}});
    call("player_watch_position", {{"channel", "__CHANNEL__:x"}});
    player::EngineCommand cmd;
    EXPECT_FALSE(queue->try_pop(cmd));

    call("player_set_lane", {{"lane", "b"}});
    call("player_seek", {{"secs", 12}});
    call("player_set_loop", {{"on", true}});
    call("player_play", Json::object());
    call("player_watch_position", {{"channel", "__CHANNEL__:42"}});
    ASSERT_TRUE(queue->try_pop(cmd));
    // Commands come out in the order they were sent, and `std::get` throws if the type is another
    // one. Lane "b" is sent as index 1.
    EXPECT_EQ(std::get<player::SetLane>(cmd).lane, 1);
    ASSERT_TRUE(queue->try_pop(cmd));
    EXPECT_EQ(std::get<player::Seek>(cmd).secs, 12.0);
    ASSERT_TRUE(queue->try_pop(cmd));
    EXPECT_TRUE(std::get<player::SetLoop>(cmd).on);
    ASSERT_TRUE(queue->try_pop(cmd));
    EXPECT_TRUE(std::holds_alternative<player::Play>(cmd));
    ASSERT_TRUE(queue->try_pop(cmd));
    EXPECT_TRUE(std::get<player::WatchPosition>(cmd).send_status);
    EXPECT_FALSE(queue->try_pop(cmd));

    // Once the engine thread is gone, sends fail with its text.
    queue->close_receiver();
    // The earlier answers are dropped so that the count of one belongs to this call alone. It is
    // checked straight after the call, so the failure has to be answered before the dispatcher
    // returns.
    answers.clear();
    call("player_pause", Json::object());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["v"], "engine thread is gone");
}

}  // namespace
