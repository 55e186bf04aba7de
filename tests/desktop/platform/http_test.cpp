// The one HTTP client: the rules every request follows, seen from a local server.
#include "platform/http.hpp"

#include "desktop/support/fake_http.hpp"
#include "platform/form_encoding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using corvane_test::FakeHttpServer;
namespace platform = corvane_lib::platform;

TEST(HttpClient, AHeaderWithALineBreakIsRefusedBeforeSending) {
    // CR LF, a bare LF and a lone CR at the very end each have to be refused, since each could end
    // a header line early.
    for (const char* header : {"Authorization: OAuth a\r\nX-Injected: yes", "X-A: b\nX-Injected: yes", "X-A: b\r"}) {
        SCOPED_TRACE(header);
        FakeHttpServer server(FakeHttpServer::answer("200 OK", "{}"));
        platform::HttpRequest request;
        request.url = server.url("/p");
        request.headers = {header};
        auto result = platform::send(request);
        auto* failure = std::get_if<platform::HttpFailure>(&result);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->step, platform::HttpFailure::Step::client_build);
        EXPECT_EQ(failure->text, "a request header holds a line break");
        // An empty request line means that the server never received a request.
        EXPECT_EQ(server.stop().request_line, "");
    }
}

TEST(HttpClient, FormsRedirectsAndStatuses) {
    // The redirect points to port 1 on this machine, where following it would be expected to fail.
    // Getting the 302 itself shows that the client stayed with the first answer.
    const struct {
        const char* name;
        std::string answer;
        long status;
        std::string body;
    } cases[] = {
        {"ok", FakeHttpServer::answer("200 OK", "hello"), 200, "hello"},
        {"a redirect is an answer, not followed",
         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 302,
         ""},
        {"an error status is an answer", FakeHttpServer::answer("503 Service Unavailable", "later"), 503, "later"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server(c.answer);
        platform::HttpRequest request;
        request.url = server.url("/form");
        // The blank becomes "+", the ampersand inside the value becomes %26 so that it does not
        // split the pair, and the empty value keeps its "=".
        request.body = platform::FormBody{{{"a b", "c&d"}, {"e", ""}}};
        auto result = platform::send(request);
        auto* answer = std::get_if<platform::HttpAnswer>(&result);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
        const auto& received = server.request();
        // The request names no method; carrying a form body is what makes it a POST.
        EXPECT_EQ(received.request_line, "POST /form HTTP/1.1");
        EXPECT_EQ(received.body, "a+b=c%26d&e=");
        EXPECT_EQ(received.headers.at("content-type"), "application/x-www-form-urlencoded");
        // With an Expect header the client could hold the body back until the server agrees to
        // take it.
        EXPECT_EQ(received.headers.count("expect"), 0u);
    }
}

TEST(HttpClient, HttpsOnlyAndFailingStatusesForTheUpdater) {
    // This server speaks plain HTTP, so https_only has to stop the request before anything is
    // sent.
    FakeHttpServer plain(FakeHttpServer::answer("200 OK", "x"));
    platform::HttpRequest request;
    request.url = plain.url("/feed");
    request.https_only = true;
    auto refused = platform::send(request);
    ASSERT_TRUE(std::holds_alternative<platform::HttpFailure>(refused));
    EXPECT_EQ(plain.stop().request_line, "");

    FakeHttpServer missing(FakeHttpServer::answer("404 Not Found", "no"));
    request.url = missing.url("/feed");
    // The request is reused, so this must be cleared, or the second failure would come from the
    // scheme again and not from the 404.
    request.https_only = false;
    // Turns an error status, which is otherwise an ordinary answer, into a transfer failure.
    request.fail_on_error_status = true;
    auto failed = platform::send(request);
    ASSERT_TRUE(std::holds_alternative<platform::HttpFailure>(failed));
    EXPECT_EQ(std::get<platform::HttpFailure>(failed).step, platform::HttpFailure::Step::transfer);
}

TEST(HttpClient, ASinkSeesTheAnnouncedLengthAndMayStopEarly) {
    FakeHttpServer server(FakeHttpServer::answer("200 OK", std::string(100000, 'b')));
    platform::HttpRequest request;
    request.url = server.url("/big");
    // No length is -2, so it marks that no chunk has come yet and only the first one sets the
    // value.
    long long announced = -2;
    std::size_t taken = 0;
    auto result = platform::send(request, [&](std::string_view chunk, long long length) {
        if (announced == -2) announced = length;
        taken += chunk.size();
        // Returning false ends the transfer, yet send must still report an answer and not a
        // failure.
        return false;  // the status is all this caller wants
    });
    auto* answer = std::get_if<platform::HttpAnswer>(&result);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(announced, 100000);
    EXPECT_LT(taken, 100000u);
    // With a sink the bytes go to it alone and the answer's body stays empty.
    EXPECT_TRUE(answer->body.empty());
}

TEST(FormEncoding, ReservedBytesAreEscaped) {
    // Escaping works on bytes, so a two-byte character gives two escapes. A literal plus must
    // become %2B because "+" stands for a blank.
    const std::pair<std::string, std::string> cases[] = {
        {"aZ09*-._", "aZ09*-._"}, {" ", "+"}, {"/&=+%", "%2F%26%3D%2B%25"}, {"\xC3\xA9\n", "%C3%A9%0A"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(platform::form_encode(in), out) << in;
    EXPECT_EQ(platform::form_body({}), "");
    EXPECT_EQ(platform::form_body({{"k", "v w"}, {"x", ""}}), "k=v+w&x=");
}

}  // namespace
