#pragma once
// Runs the headless harness as a child process and talks to it while it runs: calls go in as
// lines, answers and events are collected as they come out. For tests that must wait for the
// engine (an event) before their next call.
#include "desktop/support/harness.hpp"
#include "shell/json.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane_test {

class LiveHarness {
public:
    /// Starts the harness with XDG_DATA_HOME = `data_home` and `env` set ("" unsets a variable),
    /// through `launcher` when given (a program path and its arguments; the harness's path comes last).
    LiveHarness(const std::filesystem::path& data_home, std::map<std::string, std::string> env = {},
                std::vector<std::string> launcher = {})
        : data_home_(data_home) {
        env["XDG_DATA_HOME"] = data_home.string();
        std::vector<std::string> entries;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (!env.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
        }
        for (const auto& [k, v] : env)
            if (!v.empty()) entries.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);

        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string err_path = (io_.path() / "err.txt").string();
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        launcher.push_back(CORVANE_HEADLESS_EXE);
        std::vector<char*> argv;
        for (auto& a : launcher) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    }

    ~LiveHarness() {
        finish();
        reader_.join();
    }

    /// Sends one raw input line without waiting.
    void send_line(const std::string& line) {
        std::string text = line + "\n";
        EXPECT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    /// Sends a call and waits for its answer ({"id","ok","value"|"error"}).
    Json call(const std::string& cmd, Json args = Json::object()) {
        std::uint64_t id = next_id_++;
        Json line = {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
        std::string text = line.dump() + "\n";
        EXPECT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        auto answer = wait_for([id](const Json& j) { return j.contains("ok") && j.value("id", 0u) == id; });
        return answer ? *answer : Json{{"ok", false}, {"error", "no answer to " + cmd}};
    }

    /// The `nth` output line (counting from the first one) that `match` accepts; none when the
    /// harness ends or nothing matches within a generous limit (a hang, not a timing assertion).
    std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, int nth = 1,
                                 std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        std::size_t seen = 0;
        int found = 0;
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (; seen < lines_.size(); ++seen)
                if (match(lines_[seen]) && ++found == nth) return lines_[seen];
            if (ended_) return std::nullopt;
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && seen == lines_.size())
                return std::nullopt;
        }
    }

    /// Waits for the `nth` "sidecar://event" whose payload has `key` equal to `value`.
    std::optional<Json> wait_for_event(const std::string& key, const std::string& value, int nth = 1,
                                       std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto line = wait_for(
            [&](const Json& j) {
                return j.value("event", "") == "sidecar://event" && j["payload"].is_object() &&
                       j["payload"].value(key, Json()) == value;
            },
            nth, limit);
        if (!line) return std::nullopt;
        return (*line)["payload"];
    }

    /// Payloads of every "sidecar://event" so far, in order.
    std::vector<Json> events() {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& j : lines_)
            if (j.value("event", "") == "sidecar://event") out.push_back(j["payload"]);
        return out;
    }

    /// Closes the harness's input and waits for it to end; its exit status.
    int finish() {
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
            int rc = 0;
            rusage usage{};
            while (wait4(pid_, &rc, 0, &usage) < 0 && errno == EINTR) {}
            status_ = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
            signal_ = WIFSIGNALED(rc) ? WTERMSIG(rc) : 0;
            peak_kib_ = usage.ru_maxrss;
        }
        return status_;
    }

    /// The signal that ended the harness (0: it exited); valid after finish().
    int end_signal() const { return signal_; }
    /// The harness's peak resident memory in KiB; valid after finish().
    long peak_kib() const { return peak_kib_; }
    /// The harness's process id (to signal it).
    pid_t pid() const { return pid_; }

    /// Whether the harness ends its output (it ended or closed its standard output) within
    /// `limit` while its input stays open.
    bool ends_within(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return ended_; });
    }

    /// What the harness wrote to its standard error so far.
    std::string errors() const {
        std::ifstream f(io_.path() / "err.txt");
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    std::string log() const {
        std::ifstream f(data_home_ / "com.corvane.studio" / "logs" / "corvane.log");
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

private:
    void read_lines(int fd) {
        std::string pending;
        char buf[65536];
        for (;;) {
            ssize_t r = read(fd, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            pending.append(buf, static_cast<std::size_t>(r));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                Json j = Json::parse(pending.substr(0, nl), nullptr, false);
                pending.erase(0, nl + 1);
                std::lock_guard lock(mutex_);
                lines_.push_back(std::move(j));
                changed_.notify_all();
            }
        }
        close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    std::filesystem::path data_home_;
    TempDir io_;
    pid_t pid_ = -1;
    int in_ = -1;
    int status_ = -1;
    int signal_ = 0;
    long peak_kib_ = 0;
    std::uint64_t next_id_ = 1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> lines_;
    bool ended_ = false;
};

}  // namespace corvane_test
