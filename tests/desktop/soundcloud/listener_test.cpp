// The loopback callback listener: the request line's query, the one-shot serving with its
// answer, the `state` check, the time-out and the stop, in process on a free port and once
// through the command table on the real port.
#include "desktop/support/harness.hpp"
#include "desktop/support/live_harness.hpp"
#include "soundcloud/oauth_listener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace corvane_lib::soundcloud;
using testing::StartsWith;

TEST(CallbackLine, TakesTheCodeFromTheQueryAsSent) {
    struct Case {
        const char* line;
        bool has_query;
        std::optional<std::string> code, state;
    } cases[] = {
        {"GET /callback?code=abc HTTP/1.1\r\n", true, "abc", std::nullopt},
        {"GET /callback?code= HTTP/1.1\r\n", true, "", std::nullopt},
        {"GET /callback?code=a&code=b HTTP/1.1\r\n", true, "b", std::nullopt},
        {"GET /callback?code=a&code HTTP/1.1\r\n", true, "a", std::nullopt},
        {"GET /callback?code=a%2Bb+c HTTP/1.1\r\n", true, "a%2Bb+c", std::nullopt},
        {"GET /other?code=x HTTP/1.1\r\n", true, "x", std::nullopt},
        {"GET /cb?code=a=b&&state=s HTTP/1.1\r\n", true, "a=b", "s"},
        {"GET /cb?code=a?code=b HTTP/1.1\r\n", true, "a", std::nullopt},
        {"GET   /cb?code=q\tHTTP/1.1", true, "q", std::nullopt},
        {"GET\xC2\xA0/cb?code=nbsp HTTP/1.1", true, "nbsp", std::nullopt},       // U+00A0
        {"GET\xE2\x80\x83/cb?code=em HTTP/1.1", true, "em", std::nullopt},       // U+2003
        {"GET /cb\xC2\x85?code=z HTTP/1.1", false, std::nullopt, std::nullopt},  // U+0085 ends the target
        {"GET /favicon.ico HTTP/1.1\r\n", false, std::nullopt, std::nullopt},
        {"GET /cb?state=s HTTP/1.1\r\n", true, std::nullopt, "s"},
        {"GET\r\n", false, std::nullopt, std::nullopt},
        {"", false, std::nullopt, std::nullopt},
        {"/cb?code=first-piece", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        CallbackQuery q = parse_callback_line(c.line);
        EXPECT_EQ(q.has_query, c.has_query);
        EXPECT_EQ(q.code, c.code);
        EXPECT_EQ(q.state, c.state);
    }
}

// A browser stand-in: connects, writes `request` and closes its side, then reads everything
// the listener answers until it closes.
std::string visit(std::uint16_t port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return "(no listener)";
    }
    if (!request.empty()) {
        EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return answer;
}

// A listener on a free port, running on its own thread.
class Listener {
public:
    explicit Listener(ListenerOptions options) {
        options.port = 0;
        std::promise<std::uint16_t> bound;
        auto port = bound.get_future();
        result_ = std::async(std::launch::async, [this, options, bound = std::move(bound)]() mutable -> std::string {
            bool told = false;
            try {
                return "code:" + run_oauth_listener(options, stop_, [&](std::uint16_t p) {
                           bound.set_value(p);
                           told = true;
                       });
            } catch (const corvane_shell::CommandError& e) {
                if (!told) bound.set_value(0);
                return std::string("error:") + e.what();
            }
        });
        port_ = port.get();
    }
    std::uint16_t port() const { return port_; }
    StopSignal& stop() { return stop_; }
    std::string result() { return result_.get(); }

private:
    StopSignal stop_;
    std::uint16_t port_ = 0;
    std::future<std::string> result_;
};

ListenerOptions expecting(std::optional<std::string> state) {
    ListenerOptions o;
    o.expected_state = std::move(state);
    return o;
}

TEST(CallbackListener, AnswersTheRedirectAndReturnsItsCode) {
    ASSERT_EQ(kCallbackAnswer.size(), 190u);
    Listener l(expecting("s-1"));
    EXPECT_EQ(visit(l.port(), "GET /callback?code=abc&state=s-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), kCallbackAnswer);
    EXPECT_EQ(l.result(), "code:abc");
    // Done: the port is free again and nobody listens on it.
    EXPECT_EQ(visit(l.port(), "GET /callback?code=x HTTP/1.1\r\n"), "(no listener)");
}

TEST(CallbackListener, RefusesRequestsOfAnotherSignIn) {
    Listener l(expecting("s-1"));
    for (const char* other : {"GET /callback?code=evil&state=s-2 HTTP/1.1\r\n", "GET /callback?code=evil HTTP/1.1\r\n",
                              "GET /favicon.ico HTTP/1.1\r\n", ""}) {
        SCOPED_TRACE(other);
        EXPECT_THAT(visit(l.port(), other), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    }
    EXPECT_EQ(visit(l.port(), "GET /callback?state=s-1&code=good HTTP/1.1\r\n"), kCallbackAnswer);
    EXPECT_EQ(l.result(), "code:good");
}

TEST(CallbackListener, WithoutAnExpectedStateTheFirstRequestDecides) {
    struct Case {
        const char* request;
        std::string result;
    } cases[] = {
        {"GET /callback?code=abc HTTP/1.1\r\n", "code:abc"},
        {"GET /favicon.ico HTTP/1.1\r\n", "error:failed to parse authorization code from callback"},
        {"", "error:failed to parse authorization code from callback"},
        {"GET /callback?code=\xff HTTP/1.1\r\n", "error:read failed: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Listener l(expecting(std::nullopt));
        std::string answer = visit(l.port(), c.request);
        EXPECT_EQ(l.result(), c.result);
        EXPECT_EQ(answer, c.result.starts_with("code:") ? std::string(kCallbackAnswer) : std::string());
    }
}

TEST(CallbackListener, ReadsOnlyTheFirstLine) {
    Listener l(expecting(std::nullopt));
    std::string request =
        "GET /callback?code=" + std::string(20000, 'c') + " HTTP/1.1\r\nX: " + std::string(100000, 'x');
    EXPECT_EQ(visit(l.port(), request), kCallbackAnswer);
    EXPECT_EQ(l.result(), "code:" + std::string(20000, 'c'));
}

TEST(CallbackListener, EndsOnTimeOutAndOnStop) {
    ListenerOptions brief = expecting("s");
    brief.wait = std::chrono::milliseconds(200);
    Listener timed(brief);
    EXPECT_EQ(timed.result(), "error:OAuth callback timed out");

    Listener stopped(expecting("s"));
    stopped.stop().fire();
    EXPECT_EQ(stopped.result(), "error:OAuth server stopped");
    EXPECT_EQ(visit(stopped.port(), "GET /callback?code=x&state=s HTTP/1.1\r\n"), "(no listener)");
}

// A connection that never sends its request line does not hold the listener.
TEST(CallbackListener, DropsASilentConnection) {
    auto silent = [](std::uint16_t port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    };
    ListenerOptions with_state = expecting("s");
    with_state.line_wait = std::chrono::milliseconds(100);
    Listener waiting(with_state);
    int held = silent(waiting.port());
    EXPECT_EQ(visit(waiting.port(), "GET /callback?code=c&state=s HTTP/1.1\r\n"), kCallbackAnswer);
    EXPECT_EQ(waiting.result(), "code:c");
    close(held);

    ListenerOptions without_state = expecting(std::nullopt);
    without_state.line_wait = std::chrono::milliseconds(100);
    Listener first(without_state);
    held = silent(first.port());
    EXPECT_EQ(first.result(), "error:read failed: timed out");
    close(held);
}

// A client that connects and stays silent, until closed.
class SilentClient {
public:
    explicit SilentClient(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~SilentClient() { close(fd_); }
    SilentClient(const SilentClient&) = delete;
    SilentClient& operator=(const SilentClient&) = delete;

private:
    int fd_;
};

std::vector<std::unique_ptr<SilentClient>> silent_clients(std::uint16_t port, int n) {
    std::vector<std::unique_ptr<SilentClient>> clients;
    for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<SilentClient>(port));
    return clients;
}

// A sign-in that waits for "s-1" long enough, and lets each silent connection keep it for ten
// minutes were they read one after the other.
ListenerOptions patient() {
    ListenerOptions o = expecting("s-1");
    o.wait = std::chrono::seconds(30);
    o.line_wait = std::chrono::minutes(10);
    return o;
}

// While a sign-in waits, whatever else reaches the port is refused and the listener keeps
// waiting: request lines that are not UTF-8 (a NUL byte, a stray byte), one that never ends,
// and connections that say nothing, which are read side by side with the rest and so hold up
// no one (their own time limit here is far beyond the listener's).
TEST(CallbackListener, WithAStateNothingElseEndsOrHoldsTheWait) {
    Listener l(patient());
    auto silent = silent_clients(l.port(), 6);
    const std::string hostile[] = {
        "GET /callback?code=x&state=s-1" + std::string(1, '\0') + " HTTP/1.1\r\n",
        "GET /callback?code=\xff&state=s-1 HTTP/1.1\r\n",
        "GET /callback?code=\xC3&state=s-1 HTTP/1.1\r\n",  // a character cut short
        "GET /callback?code=x&state=s-1" + std::string(70 * 1024, 'x'),
    };
    for (const auto& request : hostile) {
        SCOPED_TRACE(request.substr(0, 40));
        EXPECT_THAT(visit(l.port(), request), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    }
    auto more = silent_clients(l.port(), 6);
    EXPECT_EQ(visit(l.port(), "GET /callback?code=real&state=s-1 HTTP/1.1\r\n"), kCallbackAnswer);
    EXPECT_EQ(l.result(), "code:real");
    EXPECT_EQ(visit(l.port(), "GET /callback?code=x HTTP/1.1\r\n"), "(no listener)");
}

// More silent connections than the listener keeps: the oldest go, the redirect still arrives.
TEST(CallbackListener, AFloodOfSilentConnectionsDoesNotShutOutTheRedirect) {
    Listener l(patient());
    auto silent = silent_clients(l.port(), 40);
    EXPECT_EQ(visit(l.port(), "GET /callback?state=s-1&code=through HTTP/1.1\r\n"), kCallbackAnswer);
    EXPECT_EQ(l.result(), "code:through");
}

TEST(CallbackListener, AHeldPortFailsAtTheBind) {
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    ListenerOptions o;
    o.port = ntohs(addr.sin_port);
    StopSignal stop;
    try {
        run_oauth_listener(o, stop);
        ADD_FAILURE() << "bound twice";
    } catch (const corvane_shell::CommandError& e) {
        EXPECT_STREQ(e.what(), "failed to bind OAuth server on 127.0.0.1:14541: Address already in use");
    }
    close(holder);
}

// Through the command table, on the real port: a waiting listener holds it, a second start
// fails at the bind, the stop command ends the first, and a new start then serves the browser.
TEST(CallbackCommands, StartStopAndStartAgainOnTheRealPort) {
    corvane_test::TempDir data;
    corvane_test::LiveHarness h(data.path());
    auto answer_of = [&](int id) {
        auto a = h.wait_for([id](const corvane_shell::Json& j) { return j.contains("ok") && j.value("id", 0) == id; });
        return a ? *a : corvane_shell::Json{{"error", "no answer"}};
    };
    auto wait_until_listening = [&] {
        // Requests of another sign-in are refused and leave the listener waiting.
        for (int i = 0; i < 500; ++i) {
            if (visit(kCallbackPort, "GET /probe HTTP/1.1\r\n") != "(no listener)") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };

    h.send_line(R"({"id":901,"cmd":"soundcloud_start_oauth_server","args":{"state":"st"}})");
    ASSERT_TRUE(wait_until_listening());
    h.send_line(R"({"id":902,"cmd":"soundcloud_start_oauth_server","args":{"state":"st"}})");
    EXPECT_EQ(answer_of(902)["error"], "failed to bind OAuth server on 127.0.0.1:14541: Address already in use");
    EXPECT_EQ(h.call("soundcloud_stop_oauth_server")["value"], nullptr);
    EXPECT_EQ(answer_of(901)["error"], "OAuth server stopped");
    EXPECT_EQ(h.call("soundcloud_stop_oauth_server")["ok"], true);  // nothing waits: still fine

    h.send_line(R"({"id":903,"cmd":"soundcloud_start_oauth_server","args":{"state":"st"}})");
    ASSERT_TRUE(wait_until_listening());
    EXPECT_EQ(visit(kCallbackPort, "GET /callback?code=the-code&state=st HTTP/1.1\r\n\r\n"), kCallbackAnswer);
    EXPECT_EQ(answer_of(903)["value"], "the-code");
    EXPECT_EQ(h.finish(), 0);
}

// A stop that reaches the program before the listener of its sign-in has bound (its task had not
// started yet) still ends it, so the port is free for the next attempt at once.
TEST(CallbackCommands, AStopThatOvertakesTheBindStillReleasesThePort) {
    corvane_test::TempDir data;
    corvane_test::LiveHarness h(data.path());
    auto answer_of = [&](int id) {
        auto a = h.wait_for([id](const corvane_shell::Json& j) { return j.contains("ok") && j.value("id", 0) == id; },
                            1, std::chrono::seconds(20));
        return a ? *a : corvane_shell::Json{{"error", "no answer"}};
    };
    EXPECT_EQ(h.call("soundcloud_stop_oauth_server", {{"state", "first"}})["value"], nullptr);
    h.send_line(R"({"id":911,"cmd":"soundcloud_start_oauth_server","args":{"state":"first"}})");
    EXPECT_EQ(answer_of(911)["error"], "OAuth server stopped");

    h.send_line(R"({"id":912,"cmd":"soundcloud_start_oauth_server","args":{"state":"second"}})");
    std::string answer = "(no listener)";
    for (int i = 0; i < 500 && answer == "(no listener)"; ++i) {
        answer = visit(kCallbackPort, "GET /callback?code=c2&state=second HTTP/1.1\r\n");
        if (answer == "(no listener)") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(answer, kCallbackAnswer);
    EXPECT_EQ(answer_of(912)["value"], "c2");
    EXPECT_EQ(h.finish(), 0);
}

}  // namespace
