// The token commands against a real Secret Service keyring (a private one, in a private D-Bus
// session): load, save and clear through the command table, what the store holds, unreadable
// stored text, and a store that cannot be reached.
#include "desktop/support/harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using corvane_shell::Json;
using corvane_test::TempDir;
using testing::StartsWith;

// The folder of this source file, where the session script lies. It goes into a command that
// changes directory first, so it works only when the compiler was given an absolute path.
const std::filesystem::path kHere = std::filesystem::path(__FILE__).parent_path();

// A missing file and an empty one both give an empty string.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Answers by call id, read from one harness run's output file.
std::map<int, Json> answers_in(const std::filesystem::path& p) {
    std::map<int, Json> answers;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
        // Parsed without exceptions, so log text between the answers is skipped, as is JSON
        // without an `ok` field. If an id comes twice, the later answer stays.
        Json j = Json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.contains("ok")) answers[j["id"].get<int>()] = j;
    }
    return answers;
}

// Builds one request line for the harness. args is pasted in as raw JSON, which lets a test send
// wrong types and number forms exactly as written; cmd is not escaped either.
std::string call(int id, const std::string& cmd, const std::string& args = "{}") {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}\n";
}

// Each test writes its request files, then a shell script that runs the harness and secret-tool
// side by side in one keyring session, and afterwards compares the output files. The harness thus
// shows what the commands answer and secret-tool what the store really holds.
class KeyringSession : public testing::Test {
protected:
    // Runs `script` (sh) in a private D-Bus session with a fresh unlocked keyring; $H is the
    // harness, $D its data folder, $W this folder.
    int run(const std::string& script) {
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before the shell starts.
        std::ofstream(dir.path() / "script.sh") << script;
        // The shell changes into the temporary folder first, so the relative file names in the
        // scripts and session-err.txt all land there. Paths stand in single quotes and so must not
        // contain one themselves.
        std::string cmd = "cd '" + dir.path().string() + "' && H='" + CORVANE_HEADLESS_EXE + "' D='" +
                          (dir.path() / "data").string() + "' W='" + dir.path().string() +
                          "' dbus-run-session -- sh '" + (kHere / "keyring_session.sh").string() +
                          "' sh script.sh 2> session-err.txt";
        // The result is the status from system(), which is 0 only when the whole session
        // succeeded.
        return std::system(cmd.c_str());
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir.path() / name) << text; }
    std::filesystem::path at(const std::string& name) const { return dir.path() / name; }
    TempDir dir;
};

// The service and account are the attributes the entry is found by; they must match those the
// application saves under, or the lookup finds nothing.
constexpr const char* kLookup = "secret-tool lookup service studio.corvane.soundcloud account soundcloud-tokens";

// Three harness processes run one after the other against the same keyring. What a later process
// loads first can come only from the store, since a cache in memory ended with the process before
// it.
TEST_F(KeyringSession, SaveLoadAndClearThroughTheStore) {
    // Loads and a clear come before the first save, so an empty store has to answer null rather
    // than an error. The saved record carries an unknown key x, which must reach neither the
    // answer nor the store.
    write("in1.txt", call(1, "soundcloud_load_tokens") + call(2, "soundcloud_load_tokens") +
                         call(3, "soundcloud_clear_tokens") +
                         call(4, "soundcloud_save_tokens",
                              R"({"tokens":{"x":1,"access_token":"at","refresh_token":"rt","expires_at":99}})") +
                         call(5, "soundcloud_load_tokens"));
    // A fresh process reads the store; a record with a user name keeps it.
    write("in2.txt", call(1, "soundcloud_load_tokens") +
                         call(2, "soundcloud_save_tokens", R"({"tokens":["a2","r2",18446744073709551615,"dj"]})") +
                         call(3, "soundcloud_load_tokens"));
    // Clears twice with a load between, to cover an entry that exists and one that is already
    // gone.
    write("in3.txt", call(1, "soundcloud_load_tokens") + call(2, "soundcloud_clear_tokens") +
                         call(3, "soundcloud_load_tokens") + call(4, "soundcloud_clear_tokens"));
    // With set -e the first failing command ends the script and gives a status other than 0. The
    // last lookup is expected to fail, so it stands in an if, where set -e does not apply, and its
    // outcome is written to a file instead.
    int status = run(std::string("set -e\n") + "XDG_DATA_HOME=\"$D\" \"$H\" < in1.txt > out1.txt\n" + kLookup +
                     " > stored1.txt\n" + "XDG_DATA_HOME=\"$D\" \"$H\" < in2.txt > out2.txt\n" + kLookup +
                     " > stored2.txt\n" + "XDG_DATA_HOME=\"$D\" \"$H\" < in3.txt > out3.txt\n" + "if " + kLookup +
                     " > stored3.txt; then echo found > stored3.rc; else echo none > stored3.rc; fi\n");
    ASSERT_EQ(status, 0) << read_text(at("session-err.txt"));

    auto one = answers_in(at("out1.txt"));
    EXPECT_EQ(one[1]["value"], nullptr);
    EXPECT_EQ(one[2]["value"], nullptr);
    EXPECT_EQ(one[3]["value"], nullptr);
    EXPECT_EQ(one[4]["value"], nullptr);
    EXPECT_EQ(one[5]["value"].dump(), R"({"access_token":"at","refresh_token":"rt","expires_at":99})");
    EXPECT_EQ(read_text(at("stored1.txt")), R"({"access_token":"at","refresh_token":"rt","expires_at":99})");

    auto two = answers_in(at("out2.txt"));
    EXPECT_EQ(two[1]["value"].dump(), R"({"access_token":"at","refresh_token":"rt","expires_at":99})");
    // The tokens were sent as an array in field order and come back as an object. The expiry is
    // 2^64 - 1, the largest unsigned 64-bit value, which would be lost in a signed integer or a
    // double.
    EXPECT_EQ(two[3]["value"].dump(),
              R"({"access_token":"a2","refresh_token":"r2","expires_at":18446744073709551615,"username":"dj"})");
    EXPECT_EQ(read_text(at("stored2.txt")),
              R"({"access_token":"a2","refresh_token":"r2","expires_at":18446744073709551615,"username":"dj"})");

    auto three = answers_in(at("out3.txt"));
    EXPECT_EQ(three[1]["value"]["access_token"], "a2");
    EXPECT_EQ(three[2]["value"], nullptr);
    EXPECT_EQ(three[3]["value"], nullptr);  // cache emptied and store entry gone
    EXPECT_EQ(three[4]["ok"], true);        // clearing nothing succeeds
    EXPECT_EQ(read_text(at("stored3.rc")), "none\n");
}

TEST_F(KeyringSession, UnreadableStoredTextFailsEveryLoadUntilReplaced) {
    // Two loads in a row show that the failure is not remembered as an empty store. The save then
    // replaces the bad text without having to read it.
    write("in.txt", call(1, "soundcloud_load_tokens") + call(2, "soundcloud_load_tokens") +
                        call(3, "soundcloud_save_tokens", R"({"tokens":["a","r",1,null]})") +
                        call(4, "soundcloud_load_tokens"));
    // secret-tool takes the secret from its input. The planted text is a JSON object with more
    // text behind it, so a reader that stops after the first value would miss the fault.
    int status = run(std::string("set -e\n") +
                     "printf '{\"access_token\":\"a\"} trailing' | secret-tool store --label=test service "
                     "studio.corvane.soundcloud account soundcloud-tokens\n" +
                     "XDG_DATA_HOME=\"$D\" \"$H\" < in.txt > out.txt\n" + kLookup + " > stored.txt\n");
    ASSERT_EQ(status, 0) << read_text(at("session-err.txt"));
    auto a = answers_in(at("out.txt"));
    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(a[id]["ok"], false);
        EXPECT_THAT(a[id]["error"].get<std::string>(), StartsWith("deserialize failed: "));
    }
    // A user name given as null is left out of the record altogether, not stored as null.
    EXPECT_EQ(a[4]["value"].dump(), R"({"access_token":"a","refresh_token":"r","expires_at":1})");
    EXPECT_EQ(read_text(at("stored.txt")), R"({"access_token":"a","refresh_token":"r","expires_at":1})");
}

// Without a reachable store every command fails with its own step's text, and a save that
// failed leaves nothing cached.
TEST(KeyringUnreachable, EachCommandNamesItsStep) {
    TempDir data;
    // The bus address names a socket in the fresh temporary folder that nothing has created, so
    // connecting fails at once and the user's own keyring is not touched.
    auto run = corvane_test::run_harness(
        {call(1, "soundcloud_load_tokens"), call(2, "soundcloud_save_tokens", R"({"tokens":["a","r",1,null]})"),
         call(3, "soundcloud_load_tokens"), call(4, "soundcloud_clear_tokens")},
        data.path(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (data.path() / "no-bus").string());
    // The harness itself ends normally; a failed command shows up only in its answer.
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    const std::pair<int, const char*> want[] = {{1, "keychain load failed: "},
                                                {2, "keychain save failed: "},
                                                {3, "keychain load failed: "},
                                                {4, "keychain clear failed: "}};
    for (const auto& [id, prefix] : want) {
        SCOPED_TRACE(id);
        EXPECT_EQ(run.answers[id]["ok"], false);
        EXPECT_THAT(run.answers[id]["error"].get<std::string>(), StartsWith(prefix));
    }
}

}  // namespace

namespace {

// Argument errors come before any store or network step, with the reader's message.
TEST(SoundcloudArguments, AreRejectedBeforeTheBodyRuns) {
    TempDir data;
    // Each pair is a request and its full error text. In array form the record needs exactly four
    // elements, and three and five fail with different texts. A missing key, a null and a value of
    // the wrong type are told apart as well.
    const std::pair<std::string, std::string> cases[] = {
        {call(1, "soundcloud_save_tokens", R"({"tokens":{"access_token":"a","refresh_token":"r","expires_at":-1}})"),
         "invalid args `tokens` for command `soundcloud_save_tokens`: expected an unsigned 64-bit integer for "
         "`expires_at`, found the integer `-1`"},
        {call(2, "soundcloud_save_tokens", R"({"tokens":["a","r",1]})"),
         "invalid args `tokens` for command `soundcloud_save_tokens`: invalid length 3, expected struct "
         "SoundcloudTokens with 4 elements"},
        {call(3, "soundcloud_save_tokens", R"({"tokens":["a","r",1,null,null]})"),
         "invalid args `tokens` for command `soundcloud_save_tokens`: invalid length 5, expected fewer elements in "
         "array"},
        {call(4, "soundcloud_save_tokens", R"({"tokens":7})"),
         "invalid args `tokens` for command `soundcloud_save_tokens`: invalid type: the integer `7`, expected struct "
         "SoundcloudTokens"},
        {call(5, "soundcloud_save_tokens", R"({})"),
         "invalid args `tokens` for command `soundcloud_save_tokens`: command soundcloud_save_tokens missing required "
         "key tokens"},
        {call(6, "soundcloud_refresh_token", R"({"refreshToken":null})"),
         "invalid args `refreshToken` for command `soundcloud_refresh_token`: expected a value, found null"},
        {call(7, "soundcloud_exchange_code", R"({"code":"c","codeVerifier":5})"),
         "invalid args `codeVerifier` for command `soundcloud_exchange_code`: expected a string, found the integer "
         "`5`"},
        {call(8, "soundcloud_start_oauth_server", R"({"state":1})"),
         "invalid args `state` for command `soundcloud_start_oauth_server`: expected a string, found the integer `1`"},
    };
    std::vector<std::string> input;
    for (const auto& c : cases) input.push_back(c.first);
    // With no bus at this address, a save that got past the argument check would fail with a
    // keychain text instead of the expected one.
    auto run = corvane_test::run_harness(input, data.path(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    // Answers are matched by position: the ids in the table count up from 1 without gaps, so a new
    // case has to take the next number.
    int id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(run.answers[static_cast<std::uint64_t>(id++)]["error"], c.second);
    }
}

}  // namespace
