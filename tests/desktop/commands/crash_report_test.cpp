// The crash report against a server on 127.0.0.1: the exact form body, and true only for 2xx.
#include "commands/crash_report.hpp"

#include "platform/form_encoding.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

namespace cmd = corvane_lib::commands;

/// Accepts one connection on 127.0.0.1, reads one request, then answers `reply` (or, when empty,
/// never answers and waits for the client to give up). Every wait is bounded.
class LoopbackServer {
public:
    explicit LoopbackServer(std::string reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("loopback server");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/crash-report"; }
    /// The request as received (after the server thread ended).
    std::string request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    static bool wait_readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    void serve() {
        if (!wait_readable(listener_, 20000)) return;
        int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        char buf[65536];
        std::size_t want = std::string::npos;
        while (request_.size() < want && wait_readable(conn, 20000)) {
            ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) break;
            request_.append(buf, std::size_t(n));
            auto end = request_.find("\r\n\r\n");
            if (end != std::string::npos && want == std::string::npos) {
                auto cl = request_.find("Content-Length: ");
                want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16)));
            }
        }
        if (!reply_.empty())
            (void)!::write(conn, reply_.data(), reply_.size());
        else
            wait_readable(conn, 20000);  // silent: the client's time-out closes the connection
        ::close(conn);
    }

    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    std::string request_;
    std::thread thread_;
};

std::string status_reply(int code, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 5\r\nConnection: close\r\n" + extra +
           "\r\nhello";
}

// Requests to 127.0.0.1 go straight to the test server, whatever proxy the environment names.
const bool kNoProxy = [] {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(v);
    return true;
}();

const cmd::CrashReport kReport = {"crash", "1.3.10", "linux 6.1", "line 1\nzwölf ~ & = + %", "", ""};

TEST(CrashReport, BodyIsTheFormOfSevenFields) {
    EXPECT_EQ(cmd::crash_report_body(kReport),
              "event_type=crash&version=1.3.10&os=linux+6.1&log=line+1%0Azw%C3%B6lf+%7E+%26+%3D+%2B+%25"
              "&note=&email=&bot-field=");
    EXPECT_EQ(corvane_lib::platform::form_encode("aZ09*-._ /"), "aZ09*-._+%2F");
}

TEST(CrashReport, SendsTheFormAndAnswersByStatus) {
    struct Case {
        int status;
        bool expected;
    };
    for (Case c : {Case{200, true}, Case{204, true}, Case{299, true}, Case{400, false}, Case{500, false}}) {
        SCOPED_TRACE(c.status);
        LoopbackServer server(status_reply(c.status));
        EXPECT_EQ(cmd::post_crash_report(server.url(), kReport), c.expected);
        std::string req = server.request();
        EXPECT_TRUE(req.starts_with("POST /api/crash-report HTTP/1.1\r\n")) << req;
        EXPECT_NE(req.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos) << req;
        EXPECT_TRUE(req.ends_with("\r\n\r\n" + cmd::crash_report_body(kReport))) << req;
    }
}

TEST(CrashReport, RedirectIsNotFollowed) {
    LoopbackServer target(status_reply(200));
    LoopbackServer server(status_reply(302, "Location: " + target.url() + "\r\n"));
    EXPECT_FALSE(cmd::post_crash_report(server.url(), kReport));
    // Release the target's wait with a request of our own.
    EXPECT_TRUE(cmd::post_crash_report(target.url(), kReport));
}

TEST(CrashReport, FailuresAnswerFalse) {
    // Refused: a port that was just closed.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(s);
    EXPECT_FALSE(cmd::post_crash_report(
        "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/crash-report", kReport));
    // A server that never answers: the client's time-out ends the request.
    LoopbackServer silent("");
    EXPECT_FALSE(cmd::post_crash_report(silent.url(), kReport, std::chrono::milliseconds(500)));
    // Not a URL, and a scheme that is not HTTP.
    EXPECT_FALSE(cmd::post_crash_report("not a url", kReport));
    EXPECT_FALSE(cmd::post_crash_report("file:///etc/hostname", kReport));
}

TEST(CrashReport, BuildEndpointEndsWithTheReportPath) {
    EXPECT_TRUE(std::string(cmd::crash_report_endpoint()).ends_with("/api/crash-report"));
}

}  // namespace
