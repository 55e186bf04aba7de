// The code exchange and the refresh against a local fake token endpoint: the exact form sent,
// how each kind of answer becomes a record or a failure text, and the whole-request limit.
#include "soundcloud/token_exchange.hpp"

#include "desktop/support/fake_http.hpp"
#include "soundcloud/client_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace corvane_lib::soundcloud;
using corvane_test::FakeHttpServer;
using testing::StartsWith;

// Puts a client id and secret into the environment before each test and removes them afterwards.
// Both hold characters that a form body must encode, so a test that compares bodies also proves
// the encoding: "client id&1" has to arrive as client+id%261 and "s3cret/+" as s3cret%2F%2B.
class TokenRequests : public testing::Test {
protected:
    void SetUp() override {
        // The last argument 1 overwrites a value already in the environment, so the expected
        // bodies don't depend on the shell that runs the tests.
        setenv("SOUNDCLOUD_CLIENT_ID", "client id&1", 1);
        setenv("SOUNDCLOUD_CLIENT_SECRET", "s3cret/+", 1);
    }
    void TearDown() override {
        // Unset, not restored: a value that was set before the run is gone after the first test.
        unsetenv("SOUNDCLOUD_CLIENT_ID");
        unsetenv("SOUNDCLOUD_CLIENT_SECRET");
    }
};

// Turns the outcome of an exchange into text that can be compared. A CommandError gives its
// message and a success gives "(no failure)", so a call that wrongly succeeds shows up as a plain
// mismatch. An exception of another type passes through and fails the test. The limit can be
// shortened by tests that have to run into it.
std::string failure_of_exchange(const std::string& url, std::chrono::milliseconds limit = kTokenRequestLimit) {
    try {
        exchange_code(url, "c", std::nullopt, limit);
    } catch (const corvane_shell::CommandError& e) {
        return e.what();
    }
    return "(no failure)";
}

// The same for a refresh, always with the refresh token "r0".
std::string failure_of_refresh(const std::string& url, std::chrono::milliseconds limit = kTokenRequestLimit) {
    try {
        refresh_tokens(url, "r0", limit);
    } catch (const corvane_shell::CommandError& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST_F(TokenRequests, ExchangeSendsTheFormFieldsInOrder) {
    // The five fields that every exchange sends. The last one is the code "a b=c" from the call
    // below: the blank becomes + and the equals sign %3D, giving a+b%3Dc.
    const std::string base =
        "grant_type=authorization_code&client_id=client+id%261&client_secret=s3cret%2F%2B"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A14541%2Fcallback&code=a+b%3Dc";
    struct Case {
        const char* name;
        // An absent verifier and an empty one differ: std::nullopt leaves the field out, while an
        // empty string still sends code_verifier= with nothing after it.
        std::optional<std::string> verifier;
        std::string body;
    } cases[] = {
        {"no verifier: five fields", std::nullopt, base},
        {"empty verifier: six, the last empty", std::string(), base + "&code_verifier="},
        {"verifier form-encoded", std::string("x-_.~y"), base + "&code_verifier=x-_.%7Ey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server(FakeHttpServer::answer("200 OK", R"({"access_token":"A"})"));
        // The record is not looked at here. The answer holds an access token so that the call
        // succeeds, as an exception would end the test before the request is checked.
        exchange_code(server.url("/oauth/token"), "a b=c", c.verifier);
        const auto& req = server.request();
        EXPECT_EQ(req.request_line, "POST /oauth/token HTTP/1.1");
        EXPECT_EQ(req.headers.at("content-type"), "application/x-www-form-urlencoded");
        // Comparing the whole body pins the order and the encoding, and also that no further field
        // is sent.
        EXPECT_EQ(req.body, c.body);
        // The client credentials travel in the form alone, not in an Authorization header as well.
        EXPECT_EQ(req.headers.count("authorization"), 0u);
    }
}

TEST_F(TokenRequests, RefreshSendsTheFormFieldsInOrder) {
    FakeHttpServer server(FakeHttpServer::answer("200 OK", R"({"access_token":"A"})"));
    refresh_tokens(server.url("/oauth/token"), "r 1&");
    EXPECT_EQ(server.request().body,
              "grant_type=refresh_token&client_id=client+id%261&client_secret=s3cret%2F%2B&refresh_token=r+1%26");
}

TEST_F(TokenRequests, ClientCredentialsAreReadAtEachRequest) {
    // Changed after SetUp has stored its values and before the request, so the body below shows
    // what the environment holds at the time of the call, not an earlier copy.
    setenv("SOUNDCLOUD_CLIENT_ID", "", 1);
    unsetenv("SOUNDCLOUD_CLIENT_SECRET");
    FakeHttpServer server(FakeHttpServer::answer("200 OK", R"({"access_token":"A"})"));
    refresh_tokens(server.url("/oauth/token"), "r");
    // The build's own secret: 32 letters and digits.
    std::string secret = resolve_client_secret();
    // MatchesRegex has to match the whole string. Letters and digits are left alone by form
    // encoding, which is why the secret can be put into the expected body below as it is.
    EXPECT_THAT(secret, testing::MatchesRegex("[A-Za-z0-9]{32}"));
    EXPECT_EQ(server.request().body,
              "grant_type=refresh_token&client_id=&client_secret=" + secret + "&refresh_token=r");
}

// A 2xx answer becomes a record: which members count, and the defaults of the others.
TEST_F(TokenRequests, AnswersBecomeRecords) {
    struct Case {
        const char* name;
        std::string status, body;
        // The two refresh columns differ when the answer brings no usable refresh token: an
        // exchange then stores an empty one, while a refresh keeps the token it was called with,
        // "r0".
        std::string access, exchange_refresh, refresh_refresh;
        // The lifetime that must take effect, not always the one sent. Whatever is not an unsigned
        // integer counts as 3600: 1e2 gives 3600 and not 100, because a JSON number with an
        // exponent is read as floating point. A plain 0 is kept.
        std::uint64_t expires_in;
    } cases[] = {
        {"all members", "200 OK", R"({"access_token":"A","refresh_token":"R","expires_in":7200})", "A", "R", "R", 7200},
        {"no refresh token", "200 OK", R"({"access_token":"A","expires_in":3600})", "A", "", "r0", 3600},
        {"refresh token not a string", "200 OK", R"({"access_token":"A","refresh_token":5})", "A", "", "r0", 3600},
        {"empty access token", "201 Created", R"({"access_token":"","expires_in":0})", "", "", "r0", 0},
        {"expires_in with a fraction", "200 OK", R"({"access_token":"A","expires_in":3600.5})", "A", "", "r0", 3600},
        {"expires_in negative", "200 OK", R"({"access_token":"A","expires_in":-5})", "A", "", "r0", 3600},
        {"expires_in a string", "200 OK", R"({"access_token":"A","expires_in":"60"})", "A", "", "r0", 3600},
        {"expires_in with an exponent", "200 OK", R"({"access_token":"A","expires_in":1e2})", "A", "", "r0", 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool refresh : {false, true}) {
            FakeHttpServer server(FakeHttpServer::answer(c.status, c.body));
            // expires_at is an absolute second worked out inside the call, so the clock is read on
            // both sides of it. With 1000 before, 1001 after and a lifetime of 7200, both 8200 and
            // 8201 pass.
            auto before = static_cast<std::uint64_t>(std::time(nullptr));
            SoundcloudTokens t = refresh ? refresh_tokens(server.url("/oauth/token"), "r0")
                                         : exchange_code(server.url("/oauth/token"), "c", std::nullopt);
            auto after = static_cast<std::uint64_t>(std::time(nullptr));
            EXPECT_EQ(t.access_token, c.access);
            EXPECT_EQ(t.refresh_token, refresh ? c.refresh_refresh : c.exchange_refresh);
            EXPECT_GE(t.expires_at, before + c.expires_in);
            EXPECT_LE(t.expires_at, after + c.expires_in);
            EXPECT_FALSE(t.username);
        }
    }
}

// The largest lifetime does not wrap around to a time in the past.
TEST_F(TokenRequests, ExpiryPastTheLargestSecondStaysThere) {
    // The lifetime is 2^64 - 1. Added to a clock of 1000 it would wrap to 999, so the sum has to
    // stop at UINT64_MAX.
    FakeHttpServer server(
        FakeHttpServer::answer("200 OK", R"({"access_token":"A","expires_in":18446744073709551615})"));
    EXPECT_EQ(exchange_code(server.url("/oauth/token"), "c", std::nullopt).expires_at, UINT64_MAX);
}

TEST_F(TokenRequests, FailedAnswersGiveEachCommandsText) {
    // Each answer is tried on both commands. For a status outside 2xx the exchange reports the
    // status and the body, while the refresh gives the bare REFRESH_FAILED. Once a 2xx body has
    // been parsed, a missing access token reads the same for both.
    struct Case {
        const char* name;
        std::string answer;
        std::string exchange, refresh;  ///< whole texts, or prefixes ending in ": "
    } cases[] = {
        {"400 with a body", FakeHttpServer::answer("400 Bad Request", "bad code", "text/plain"),
         "token exchange failed (400 Bad Request): bad code", "REFRESH_FAILED"},
        {"401 with an empty body", FakeHttpServer::answer("401 Unauthorized", ""),
         "token exchange failed (401 Unauthorized): ", "REFRESH_FAILED"},
        {"redirect is not followed", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
         "token exchange failed (302 Found): ", "REFRESH_FAILED"},
        {"body not JSON", FakeHttpServer::answer("200 OK", "<html>"),
         "parse token response failed: ", "parse refresh response failed: "},
        {"body an array", FakeHttpServer::answer("200 OK", R"(["access_token"])"), "missing access_token in response",
         "missing access_token in response"},
        {"body a string", FakeHttpServer::answer("200 OK", R"("A")"), "missing access_token in response",
         "missing access_token in response"},
        {"access token null", FakeHttpServer::answer("200 OK", R"({"access_token":null})"),
         "missing access_token in response", "missing access_token in response"},
        // Tokens later go into header lines as they are.
        {"access token with a line break",
         FakeHttpServer::answer("200 OK", R"({"access_token":"A\r\nX-Injected: yes"})"),
         "token response refused: a token holds characters that a token may not hold",
         "refresh response refused: a token holds characters that a token may not hold"},
        {"refresh token with a blank",
         FakeHttpServer::answer("200 OK", R"({"access_token":"A","refresh_token":"R X"})"),
         "token response refused: a token holds characters that a token may not hold",
         "refresh response refused: a token holds characters that a token may not hold"},
        {"access token not ASCII", FakeHttpServer::answer("200 OK", R"({"access_token":"\u00e9"})"),
         "token response refused: a token holds characters that a token may not hold",
         "refresh response refused: a token holds characters that a token may not hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto check = [](const std::string& got, const std::string& want) {
            // A text ending in ": " is a prefix whose remainder comes from the parser, and some
            // remainder must be there. "token exchange failed (401 Unauthorized): " ends that way
            // too, but only because the body is empty, so it is compared whole.
            if (want.ends_with(": ") && !want.starts_with("token exchange failed")) {
                EXPECT_THAT(got, StartsWith(want));
                EXPECT_GT(got.size(), want.size());
            } else {
                EXPECT_EQ(got, want);
            }
        };
        {
            FakeHttpServer server(c.answer);
            check(failure_of_exchange(server.url("/oauth/token")), c.exchange);
        }
        {
            FakeHttpServer server(c.answer);
            check(failure_of_refresh(server.url("/oauth/token")), c.refresh);
        }
    }
}

TEST_F(TokenRequests, TheWholeRequestLimitEndsASilentServer) {
    using std::chrono::milliseconds;
    {
        FakeHttpServer server("");  // takes the request, never answers
        // 300 ms replaces the default limit to keep the test short. Only the prefix is compared,
        // which tells the two commands apart.
        EXPECT_THAT(failure_of_exchange(server.url("/oauth/token"), milliseconds(300)),
                    StartsWith("token request failed: "));
    }
    {
        FakeHttpServer server("");
        EXPECT_THAT(failure_of_refresh(server.url("/oauth/token"), milliseconds(300)),
                    StartsWith("refresh request failed: "));
    }
}

TEST_F(TokenRequests, NoServerIsARequestFailure) {
    // Declared outside the block because the address has to outlive the server that gave it out.
    std::string url;
    {
        FakeHttpServer server(FakeHttpServer::answer("200 OK", "{}"));
        url = server.url("/oauth/token");
        // Used once so the thread ends; the port is closed afterwards.
        failure_of_exchange(url);
    }
    EXPECT_THAT(failure_of_exchange(url), StartsWith("token request failed: "));
    EXPECT_THAT(failure_of_refresh(url), StartsWith("refresh request failed: "));
}

}  // namespace
