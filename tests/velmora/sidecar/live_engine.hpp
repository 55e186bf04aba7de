#pragma once
// The real engine executable on pipes, for tests that must see what the desktop program sees:
// requests written line by line, the answer to each read back, and real kills (SIGKILL).
// A reply that never comes fails the test after a generous bound instead of hanging it.

#include "velmora/core/json.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace velmora::testing {

class LiveEngine {
public:
    /// Starts the engine with `env` added to the environment (TMPDIR at least).
    explicit LiveEngine(const std::map<std::string, std::string>& env) {
        int in_pipe[2], out_pipe[2];
        if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in_pipe[0], 0);
            ::dup2(out_pipe[1], 1);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            ::execl(VELMORA_SIDECAR_EXE, VELMORA_SIDECAR_EXE, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        in_ = in_pipe[1];
        out_ = out_pipe[0];
        ready_ = next_line(120000);
    }
    ~LiveEngine() {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LiveEngine(const LiveEngine&) = delete;
    LiveEngine& operator=(const LiveEngine&) = delete;

    pid_t pid() const { return pid_; }
    const std::optional<std::string>& ready() const { return ready_; }

    /// Writes one request line.
    void send(const std::string& line) {
        const std::string text = line + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    /// The next result or error event (progress and heartbeats skipped), none when the
    /// engine ends or stays silent for `seconds`.
    std::optional<Json> answer(int seconds = 120) { return answer_within_ms(seconds * 1000); }

    /// As answer, waiting at most `ms` milliseconds in all.
    std::optional<Json> answer_within_ms(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto line = next_line(static_cast<int>(std::max<long long>(0, left.count())));
            if (!line) return std::nullopt;
            Json event = Json::parse(*line, nullptr, false);
            if (event.is_discarded()) return std::nullopt;
            const std::string kind = event.value("event", "");
            if (kind == "result" || kind == "error") return event;
        }
    }

    /// Sends `line` and returns its answer.
    std::optional<Json> ask(const std::string& line, int seconds = 120) {
        send(line);
        return answer(seconds);
    }

    /// SIGKILL, and waits for the process to end.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::optional<std::string> next_line(int ms) {
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            const int ready = ::poll(&p, 1, ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::optional<std::string> ready_;
};

/// One request line.
inline std::string request(const std::string& id, const std::string& cmd, const Json& args) {
    return Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

}  // namespace velmora::testing
