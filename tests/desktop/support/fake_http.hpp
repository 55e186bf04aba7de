#pragma once
// A one-request HTTP server on 127.0.0.1 for tests: it records the request it receives and
// sends back a canned answer (or none, until the client gives up).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <thread>

namespace corvane_test {

struct RecordedRequest {
    std::string request_line;
    std::map<std::string, std::string> headers;  ///< names in lower case
    std::string body;
};

class FakeHttpServer {
public:
    /// `answer` is written verbatim after the request; empty means never answer (hold the
    /// connection until the client closes it).
    explicit FakeHttpServer(std::string answer) : answer_(std::move(answer)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener_, 4);
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeHttpServer() {
        shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }

    /// "http://127.0.0.1:{port}{path}"
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    /// The request, once the server thread has finished with it.
    const RecordedRequest& request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

    /// Stops listening and returns what was received by then (an empty request line: nothing).
    const RecordedRequest& stop() {
        shutdown(listener_, SHUT_RDWR);
        return request();
    }

    /// A whole answer with the given status line and body.
    static std::string answer(const std::string& status, const std::string& body,
                              const std::string& type = "application/json") {
        return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    void serve() {
        int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string data;
        char buf[65536];
        std::size_t head_end = std::string::npos;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        if (head_end != std::string::npos) {
            std::string head = data.substr(0, head_end);
            std::size_t line_end = head.find("\r\n");
            request_.request_line = head.substr(0, line_end);
            std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
            while (pos < head.size()) {
                std::size_t next = head.find("\r\n", pos);
                if (next == std::string::npos) next = head.size();
                std::string line = head.substr(pos, next - pos);
                auto colon = line.find(':');
                std::string name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char ch) { return std::tolower(ch); });
                std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                request_.headers[name] = value;
                pos = next + 2;
            }
            std::size_t length =
                request_.headers.count("content-length") ? std::stoul(request_.headers["content-length"]) : 0;
            request_.body = data.substr(head_end + 4);
            while (request_.body.size() < length) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request_.body.append(buf, static_cast<std::size_t>(n));
            }
        }
        if (answer_.empty()) {
            while (recv(c, buf, sizeof buf, 0) > 0) {}
        } else {
            send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        }
        close(c);
    }

    std::string answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    RecordedRequest request_;
};

}  // namespace corvane_test
